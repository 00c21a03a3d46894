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

#include <string>
#include <vector>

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
    int cdr();
    int pcap();

    SwitchPass &pass_;
    time_t day_;
    std::vector<std::string> kept_;
    std::string why_;
};

/* Deletes the switch's raw rows of the days in [from, to) but those of `failed`, and indexes
 * again, as raw, the files in kept that a compression had to leave, in one transaction. 0,
 * or -1 (reported). */
int delete_raw_rows(const struct switch_conf *swi, DataType type, long from, long to, const std::vector<long> &failed,
                    const std::vector<std::string> &kept);

#endif /* __QUILLO_DAY_COMPRESS_H__ */
