#include "data_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "harness.h"

namespace fs = std::filesystem;

namespace harness {

namespace {

struct tm utc_fields(time_t t) {
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        throw std::runtime_error("gmtime_r failed");
    return tm;
}

/* strftime of t in UTC. */
std::string fmt(const char *tmpl, time_t t) {
    struct tm tm = utc_fields(t);
    char buf[256];
    size_t n = strftime(buf, sizeof(buf), tmpl, &tm);
    if (n == 0)
        throw std::runtime_error(std::string("strftime failed for ") + tmpl);
    return std::string(buf, n);
}

struct WriterFree {
    void operator()(struct archive *a) const { archive_write_free(a); }
};
struct ReaderFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};

enum class Format { TarGz, Tar, Zip };

void write_archive(const std::string &path, Format format, const std::vector<std::pair<std::string, std::string>> &entries,
                   time_t mtime = archive_entry_mtime) {
    fs::create_directories(fs::path(path).parent_path());
    std::unique_ptr<struct archive, WriterFree> ar(archive_write_new());
    int rc = ARCHIVE_OK;
    switch (format) {
    case Format::TarGz:
        rc = archive_write_add_filter_gzip(ar.get());
        if (rc == ARCHIVE_OK)
            rc = archive_write_set_format_ustar(ar.get());
        break;
    case Format::Tar:
        rc = archive_write_set_format_ustar(ar.get());
        break;
    case Format::Zip:
        rc = archive_write_set_format_zip(ar.get());
        break;
    }
    if (rc == ARCHIVE_OK)
        rc = archive_write_open_filename(ar.get(), path.c_str());
    if (rc != ARCHIVE_OK)
        throw std::runtime_error("cannot create archive " + path + ": " + archive_error_string(ar.get()));
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    for (const auto &[name, content] : entries) {
        archive_entry_clear(entry.get());
        archive_entry_copy_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), (la_int64_t)content.size());
        archive_entry_set_mtime(entry.get(), mtime, 0);
        if (archive_write_header(ar.get(), entry.get()) != ARCHIVE_OK ||
            archive_write_data(ar.get(), content.data(), content.size()) != (la_ssize_t)content.size())
            throw std::runtime_error("cannot write archive " + path + ": " + archive_error_string(ar.get()));
    }
    if (archive_write_close(ar.get()) != ARCHIVE_OK)
        throw std::runtime_error("cannot finish archive " + path);
}

std::string under(const std::string &dir, const std::string &rel, const std::string &content) {
    std::string path = dir + "/" + rel;
    write_file(path, content);
    return path;
}

} // namespace

time_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

std::string cdr_minute_path(const std::string &cdr_dir, time_t t) {
    return cdr_dir + fmt("/%Y/%m/%d/%H/%Y%m%d%H%M.cdr", t);
}
std::string cdr_hour_dir(const std::string &cdr_dir, time_t t) { return cdr_dir + fmt("/%Y/%m/%d/%H", t); }
std::string cdr_day_dir(const std::string &cdr_dir, time_t t) { return cdr_dir + fmt("/%Y/%m/%d", t); }
std::string cdr_day_archive_path(const std::string &cdr_dir, time_t t) {
    return cdr_dir + fmt("/%Y/%m/%d.tar.gz", t);
}
std::string pcap_minute_path(const std::string &pcap_dir, time_t t) {
    return pcap_dir + fmt("/%Y%m%d/%Y%m%d%H%M.pcap", t);
}
std::string pcap_minute_gz_path(const std::string &pcap_dir, time_t t) { return pcap_minute_path(pcap_dir, t) + ".gz"; }
std::string pcap_day_dir(const std::string &pcap_dir, time_t t) { return pcap_dir + fmt("/%Y%m%d", t); }

std::string remote_cdr_day(const std::string &switch_name, time_t t) { return switch_name + fmt("/%Y/%m/%d.tar.gz", t); }
std::string remote_pcap_day(const std::string &switch_name, time_t t) {
    return switch_name + fmt("/%Y/%m/%Y%m%d.tar", t);
}
std::string remote_cdr_hour(const std::string &switch_name, time_t t) {
    return switch_name + fmt("/%Y/%m/%d/%H.tar.gz", t);
}

std::string cdr_minute_content(time_t t) {
    t = minute_of(t);
    std::string out;
    for (int i = 0; i < 3; i++)
        out += fmt("%Y-%m-%d %H:%M:", t) + std::to_string(10 + i * 20) + ",call-" + std::to_string(t) + "-" +
               std::to_string(i) + ",100" + std::to_string(i) + ",200" + std::to_string(i) + ",OK\n";
    return out;
}

std::string pcap_minute_content(time_t t) {
    t = minute_of(t);
    auto le32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s += (char)((v >> (8 * i)) & 0xff);
    };
    auto le16 = [](std::string &s, uint16_t v) {
        s += (char)(v & 0xff);
        s += (char)(v >> 8);
    };
    std::string s;
    le32(s, 0xa1b2c3d4); /* libpcap magic, microsecond stamps */
    le16(s, 2);
    le16(s, 4);
    le32(s, 0);
    le32(s, 0);
    le32(s, 65535);
    le32(s, 1); /* Ethernet */
    std::string payload = "minute " + std::to_string(t);
    std::string frame(12, '\x02');
    frame += "\x08\x00";
    frame += payload;
    le32(s, (uint32_t)t);
    le32(s, 0);
    le32(s, (uint32_t)frame.size());
    le32(s, (uint32_t)frame.size());
    return s + frame;
}

DataTree::DataTree(std::string cdr_dir, std::string pcap_dir)
    : cdr_dir_(std::move(cdr_dir)), pcap_dir_(std::move(pcap_dir)) {
    fs::create_directories(cdr_dir_);
    fs::create_directories(pcap_dir_);
}

std::string DataTree::cdr_minute(time_t t) const {
    std::string path = cdr_minute_path(cdr_dir_, t);
    write_file(path, cdr_minute_content(t));
    return path;
}

std::string DataTree::pcap_minute(time_t t) const {
    std::string path = pcap_minute_path(pcap_dir_, t);
    write_file(path, pcap_minute_content(t));
    return path;
}

std::vector<std::string> DataTree::cdr_minutes(time_t from, time_t to, time_t step) const {
    std::vector<std::string> out;
    for (time_t t = from; t < to; t += step)
        out.push_back(cdr_minute(t));
    return out;
}

std::vector<std::string> DataTree::pcap_minutes(time_t from, time_t to, time_t step) const {
    std::vector<std::string> out;
    for (time_t t = from; t < to; t += step)
        out.push_back(pcap_minute(t));
    return out;
}

std::string DataTree::compress_cdr_day(time_t t) const {
    std::string day_dir = cdr_day_dir(cdr_dir_, t);
    std::string day_name = fmt("%d", t);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string &path : files_below(day_dir)) {
        std::string rel = path.substr(day_dir.size() + 1);
        entries.emplace_back(day_name + "/" + rel, read_file(path));
    }
    if (entries.empty())
        throw std::runtime_error("no CDR minute file below " + day_dir);
    std::reverse(entries.begin(), entries.end()); /* newest first, as the service walks */
    std::string archive = cdr_day_archive_path(cdr_dir_, t);
    write_tar_gz(archive, entries);
    fs::remove_all(day_dir);
    return archive;
}

std::string DataTree::compress_pcap_minute(time_t t) const {
    std::string raw = pcap_minute_path(pcap_dir_, t);
    std::string gz = raw + ".gz";
    write_zip(gz, fs::path(raw).filename(), read_file(raw));
    fs::remove(raw);
    return gz;
}

std::string DataTree::cdr_day_archive(time_t t, int minutes) const {
    time_t day = day_of(t);
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = minutes - 1; i >= 0; i--) {
        time_t m = day + i * 60;
        entries.emplace_back(fmt("%d/%H/%Y%m%d%H%M.cdr", m), cdr_minute_content(m));
    }
    std::string archive = cdr_day_archive_path(cdr_dir_, t);
    write_tar_gz(archive, entries);
    return archive;
}

std::string DataTree::pcap_minute_gz(time_t t) const {
    std::string gz = pcap_minute_gz_path(pcap_dir_, t);
    write_zip(gz, fmt("%Y%m%d%H%M.pcap", t), pcap_minute_content(t));
    return gz;
}

std::string DataTree::cdr_file(const std::string &rel, const std::string &content) const {
    return under(cdr_dir_, rel, content);
}

std::string DataTree::pcap_file(const std::string &rel, const std::string &content) const {
    return under(pcap_dir_, rel, content);
}

std::vector<std::string> files_below(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() || it->is_regular_file())
            out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void write_tar_gz(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries,
                  time_t mtime) {
    write_archive(path, Format::TarGz, entries, mtime);
}

void write_sparse_tar_gz(const std::string &path, const std::vector<std::pair<std::string, long long>> &entries) {
    fs::create_directories(fs::path(path).parent_path());
    std::unique_ptr<struct archive, WriterFree> ar(archive_write_new());
    if (archive_write_add_filter_gzip(ar.get()) != ARCHIVE_OK || archive_write_set_format_pax(ar.get()) != ARCHIVE_OK ||
        archive_write_open_filename(ar.get(), path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot create archive " + path + ": " + archive_error_string(ar.get()));
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    for (const auto &[name, size] : entries) {
        archive_entry_clear(entry.get());
        archive_entry_copy_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), (la_int64_t)size);
        archive_entry_set_mtime(entry.get(), archive_entry_mtime, 0);
        archive_entry_sparse_add_entry(entry.get(), (la_int64_t)size - 1, 1);
        if (archive_write_header(ar.get(), entry.get()) != ARCHIVE_OK || archive_write_data(ar.get(), "x", 1) != 1)
            throw std::runtime_error("cannot write archive " + path + ": " + archive_error_string(ar.get()));
    }
    if (archive_write_close(ar.get()) != ARCHIVE_OK)
        throw std::runtime_error("cannot finish archive " + path + ": " + archive_error_string(ar.get()));
}

void write_tar(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries) {
    write_archive(path, Format::Tar, entries);
}

void write_zip(const std::string &path, const std::string &name, const std::string &content, time_t mtime) {
    write_archive(path, Format::Zip, {{name, content}}, mtime);
}

void write_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries) {
    write_archive(path, Format::Zip, entries);
}

namespace {

std::unique_ptr<struct archive, ReaderFree> any_reader() {
    std::unique_ptr<struct archive, ReaderFree> ar(archive_read_new());
    archive_read_support_filter_all(ar.get());
    archive_read_support_format_all(ar.get());
    return ar;
}

/* Every entry of an opened reader; `path` names the archive in errors. */
std::vector<std::pair<std::string, std::string>> read_entries(struct archive *ar, const std::string &path) {
    std::vector<std::pair<std::string, std::string>> out;
    struct archive_entry *entry;
    int rc;
    while ((rc = archive_read_next_header(ar, &entry)) == ARCHIVE_OK) {
        std::string content;
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(ar, buf, sizeof(buf))) > 0)
            content.append(buf, (size_t)n);
        if (n < 0)
            throw std::runtime_error("cannot read archive " + path + ": " + archive_error_string(ar));
        out.emplace_back(archive_entry_pathname(entry), content);
    }
    if (rc != ARCHIVE_EOF)
        throw std::runtime_error("cannot read archive " + path + ": " + archive_error_string(ar));
    return out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> read_archive(const std::string &path) {
    auto ar = any_reader();
    if (archive_read_open_filename(ar.get(), path.c_str(), 8192) != ARCHIVE_OK)
        throw std::runtime_error("cannot open archive " + path + ": " + archive_error_string(ar.get()));
    return read_entries(ar.get(), path);
}

std::vector<std::pair<std::string, std::string>> entries_of(const std::string &bytes) {
    auto ar = any_reader();
    if (archive_read_open_memory(ar.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw std::runtime_error(std::string("cannot open archive held in memory: ") +
                                 archive_error_string(ar.get()));
    return read_entries(ar.get(), "held in memory");
}

} // namespace harness
