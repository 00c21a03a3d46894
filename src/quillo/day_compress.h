/*
 * One day of a switch's data compressed locally: the clean-up's per-day job, which the daily
 * backup also runs to join a day that has raw and compressed files before it sends it.
 *
 * A CDR day directory becomes its day archive DD.tar.gz beside it (an existing archive's
 * minutes restored into the directory first, so that nothing it held is lost); a PCAP day's
 * raw minute files each become their compressed form beside them (another version at that
 * name keeps its place, the new one goes to a kept path). A raw file leaves only once what
 * replaces it holds exactly its content, as read from the descriptor that is removed; one
 * that changed meanwhile stays, is reported and listed in kept(), so its row stays raw.
 *
 * Thread-safety: an object belongs to the thread of its pass.
 */
#ifndef __QUILLO_DAY_COMPRESS_H__
#define __QUILLO_DAY_COMPRESS_H__

#include <time.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "day_archive.h"
#include "switch_pass.h"

class DayCompression {
public:
    /* The compression of the day that holds `day` in the pass's switch and type. */
    DayCompression(SwitchPass &pass, time_t day) : pass_(pass), day_(day - day % DAY) {}

    /* Compresses the day and indexes what it made. 0, or -1 with why() naming the step that
     * failed (reported at DEBUG unless a stop caused it): the day then stays as it was, or
     * partly compressed, and nothing that was not replaced is removed. */
    int run();
    /* The raw files the compression had to leave (they changed meanwhile). */
    const std::vector<std::string> &kept() const { return kept_; }
    const std::string &why() const { return why_; }

private:
    /* A raw PCAP minute file and the compressed file that holds its content. */
    struct Minute {
        std::string raw, compressed;
    };
    struct Packing; /* a raw PCAP minute file while it is compressed */
    /* Where a minute's compressed form goes: nowhere (a failure), a version that holds it
     * already, a free name, or that name once it is written there. */
    enum class Place { FAILED, HELD, FREE, WRITTEN };
    /* What follows a PCAP minute: the next one (DONE), the flush and records of the minutes
     * done with why_ set (FAILED), or nothing (STOPPED: a stop was requested). */
    enum class Step { DONE, FAILED, STOPPED };

    int cdr();
    int pack_cdr_day();
    int remove_packed_day();

    int pcap();
    bool pcap_day_found();
    int list_pcap_minutes(std::vector<std::string> &raws);
    Step pack_minutes(std::vector<std::string> &raws);
    Step pack_minute(std::string &path, int day_fd);
    Place find_place(Packing &minute);
    Place write_minute(Packing &minute, Place place);
    int sync_written_dirs();
    int index_minutes();
    int remove_packed_minutes();

    int flag_unproven(const std::map<std::string, std::string> *packed, const std::vector<ArchivedFile> *removed);

    SwitchPass &pass_;
    time_t day_;
    std::vector<std::string> kept_;
    std::string why_;
    std::string day_dir_;                /* the day directory */
    std::string archive_;                /* CDR: the day archive */
    std::vector<Minute> done_;           /* PCAP: the minutes compressed, or held compressed already */
    std::set<std::string> written_dirs_; /* PCAP: the directories a compressed file was written in */
    std::map<std::string, std::string> packed_; /* what the compressed files hold of each raw file, by
                                                 * its path: the digest of the content read */
};

/* Deletes the switch's raw rows of the days in [from, to) but those of `failed`, and indexes
 * again, as raw, the files in kept that a compression had to leave, in one transaction. 0,
 * or -1 (reported). */
int delete_raw_rows(const struct switch_conf *swi, DataType type, long from, long to, const std::vector<long> &failed,
                    const std::vector<std::string> &kept);

#endif /* __QUILLO_DAY_COMPRESS_H__ */
