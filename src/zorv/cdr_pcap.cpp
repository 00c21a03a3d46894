/*
 * Archive builders over libarchive and libdeflate. Every builder follows one skeleton: check
 * the input, create the temporary file beside the output, write the entries while polling for
 * a stop request, end the archive with every result checked, then either flush and rename it
 * into place or hand back its descriptor. Below the input and in the output's directory every
 * step goes through the directories' descriptors (openat, renameat), never through a path
 * that a link on the way could turn elsewhere: the builders run as root on trees that other
 * accounts write.
 *
 * libarchive writes the ustar containers; deflate is libdeflate's, which takes about half
 * zlib's time for a smaller result. libdeflate compresses whole buffers only, so a
 * compressed tar, always one gzip member, is deflated in one piece up to the cap set by
 * cdr_set_gzip_whole_max (the buffers of one build then hold about twice the tar stream),
 * and a longer one streams through libarchive's own gzip filter; a single-file ZIP archive is
 * deflated in one piece up to ZIP_WHOLE_MAX bytes, and a larger file goes through
 * libarchive's own streaming ZIP writer. Memory stays bounded either way.
 *
 * Reading back goes through one loop over entries (walk_entries), for archives opened by name
 * and for the single-file archives nested in a PCAP day archive alike; what the callers do
 * with an entry (compare, digest, write out) reads its data through ar_entry_read.
 */
#define MODULE "CDR PCAP"

#include "log.h"

#include "cdr_pcap.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "data_layout.h"
#include "fs.h"
#include "test_point.h"
#include "xstring.h"

namespace {

// libdeflate's level that matches zlib's default in size (and beats it).
constexpr int DEFLATE_LEVEL = 6;
// Most tar bytes that a compressed tar is deflated from in one piece (cdr_set_gzip_whole_max).
std::atomic<size_t> gzip_whole_max{CDR_GZIP_WHOLE_MAX};
// Largest file that compress() deflates in one piece; the buffers hold about twice this.
constexpr off_t ZIP_WHOLE_MAX = 8 << 20;

// Passed: the file was left out on purpose (see minute_file_left); the build goes on.
enum class Step { Ok, Failed, Stopped, Passed };

enum class Container { Zip, Tar, TarGz };

enum class Builder { Compose, Cdr, Pcap };

struct WriterFree {
    void operator()(struct archive *ar) const { archive_write_free(ar); }
};
struct ReaderFree {
    void operator()(struct archive *ar) const { archive_read_free(ar); }
};
struct EntryFree {
    void operator()(struct archive_entry *entry) const { archive_entry_free(entry); }
};

struct CompressorFree {
    void operator()(struct libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<struct libdeflate_compressor, CompressorFree>;

Compressor new_compressor() {
    struct libdeflate_compressor *compressor = libdeflate_alloc_compressor(DEFLATE_LEVEL);
    check_mem(compressor);
    return Compressor(compressor);
}

const char *ar_error(struct archive *ar) { return cstr(archive_error_string(ar)); }

// Reads src to its end in blocks of AR_CHUNK, polling for a stop request before each block,
// and hands each block to `take` (which returns Ok to go on, or Failed after its own report).
// Exactly `size` bytes must come (src_path names the file in reports): a file that changed
// while it was archived would give an entry cut short or padded.
template <class Take>
Step read_blocks(int src, off_t size, const char *src_path, Take take) {
    unsigned char buf[AR_CHUNK];
    off_t total = 0;
    for (;;) {
        if (is_killed())
            return Step::Stopped;
        ssize_t n = read(src, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            log_debug_error("Couldn't compress the entire file '%s'", src_path);
            return Step::Failed;
        }
        if (n == 0)
            break;
        total += n;
        if (total > size)
            break;
        Step step = take(buf, static_cast<size_t>(n));
        if (step != Step::Ok)
            return step;
    }
    if (total != size) {
        log_debug("File '%s' changed while it was archived", src_path);
        return Step::Failed;
    }
    return Step::Ok;
}

// An anonymous private mapping of `size` bytes for a large buffer (data() NULL when it cannot
// be made): its pages are not touched before they are written, and huge pages are asked for,
// which saves most of the page faults of a buffer of tens of MB.
class Mapping {
public:
    explicit Mapping(size_t size) : size_(std::max<size_t>(size, 1)) {
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
        if (data_ != nullptr)
            madvise(data_, size_, MADV_HUGEPAGE);
    }
    ~Mapping() {
        if (data_ != nullptr)
            munmap(data_, size_);
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    unsigned char *data() const { return data_; }

private:
    size_t size_;
    unsigned char *data_;
};

// The gzip compression of a tar stream into the descriptor as one gzip member (no name, no
// time stamp), so that a reader that stops at the end of the first member still sees all of
// it. The stream is gathered and, when it ends within the cap, deflated by libdeflate in one
// piece; past the cap, what is gathered and all that follows streams through libarchive's gzip
// filter (zlib: slower, larger), which needs no more than its own small buffers. A failed
// write is remembered with its errno and hidden from libarchive, as for Writer below.
class GzipStream {
public:
    // The whole cap is reserved at once: the stream is never copied as it grows, and the
    // pages that it does not reach are never touched. Without that room the stream is
    // compressed as it is written.
    GzipStream(int fd, size_t whole_max) : fd_(fd), whole_max_(whole_max), in_(std::make_unique<Mapping>(whole_max)) {
        if (in_->data() == nullptr)
            whole_max_ = 0;
    }

    // 0, or the errno of a failed write (EIO when the streaming compressor failed).
    int append(const void *buf, size_t len) {
        const unsigned char *p = static_cast<const unsigned char *>(buf);
        // Gathered bytes never pass the cap.
        if (stream_ == nullptr && len > whole_max_ - in_len_) {
            int error = start_stream();
            if (error != 0)
                return error;
        }
        if (stream_ == nullptr) {
            memcpy(in_->data() + in_len_, p, len);
            in_len_ += len;
            return 0;
        }
        return stream(p, len);
    }

    // Ends the member; 0, or the errno of a failed write (EIO when compression failed).
    int finish() {
        if (stream_ == nullptr) {
            Compressor compressor = new_compressor();
            size_t bound = libdeflate_gzip_compress_bound(compressor.get(), in_len_);
            Mapping out(bound);
            if (out.data() != nullptr) {
                size_t n = libdeflate_gzip_compress(compressor.get(), in_->data(), in_len_, out.data(), bound);
                in_.reset();
                // The output buffer has the compressor's bound: no input can overflow it.
                return n == 0 ? EIO : write_all(fd_, out.data(), n);
            }
            // Without room for the result the gathered stream goes through the filter.
            int error = start_stream();
            if (error != 0)
                return error;
        }
        if (archive_write_close(stream_.get()) != ARCHIVE_OK || error_ != 0)
            return stream_error();
        return 0;
    }

private:
    int start_stream() {
        struct archive *ar = archive_write_new();
        check_mem(ar);
        stream_.reset(ar);
        struct archive_entry *entry = archive_entry_new();
        check_mem(entry);
        std::unique_ptr<struct archive_entry, EntryFree> owned(entry);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_pathname(entry, "-");
        char level[4];
        snprintf(level, sizeof(level), "%d", DEFLATE_LEVEL);
        // A NULL value turns the option off: no time stamp in the header.
        if (archive_write_set_format_raw(ar) != ARCHIVE_OK || archive_write_add_filter_gzip(ar) != ARCHIVE_OK ||
            archive_write_set_filter_option(ar, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
            archive_write_set_filter_option(ar, "gzip", "compression-level", level) != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(ar, 1) != ARCHIVE_OK ||
            archive_write_open(ar, this, nullptr, stream_write, nullptr) != ARCHIVE_OK ||
            archive_write_header(ar, entry) != ARCHIVE_OK || error_ != 0)
            return stream_error();
        int error = stream(in_->data(), in_len_);
        in_.reset();
        return error;
    }

    int stream(const unsigned char *p, size_t len) {
        if (len > 0 && (archive_write_data(stream_.get(), p, len) < 0 || error_ != 0))
            return stream_error();
        return 0;
    }

    int stream_error() {
        if (error_ != 0)
            return error_;
        log_debug("Couldn't compress the archive stream: %s", ar_error(stream_.get()));
        return EIO;
    }

    static la_ssize_t stream_write(struct archive *, void *data, const void *buf, size_t len) {
        GzipStream *self = static_cast<GzipStream *>(data);
        if (self->error_ == 0)
            self->error_ = write_all(self->fd_, buf, len);
        return static_cast<la_ssize_t>(len);
    }

    int fd_;
    size_t whole_max_;
    int error_ = 0;  // errno of the first failed write of the streaming compressor
    std::unique_ptr<Mapping> in_;  // the gathered stream, until it is compressed
    size_t in_len_ = 0;
    std::unique_ptr<struct archive, WriterFree> stream_;
};

// The directory part of path: "." without a "/", "/" for a file in the root directory.
std::string dir_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary file "<name>" TEMP_MARK "XXXXXX" in the directory `dir` that becomes the
// archive `name` there; `out` names that archive in reports. dir stays the caller's and every
// step is relative to it, so no link on the way to the directory is followed after it was
// opened. Unless it was renamed into place, the file is deleted when the object goes away; its
// descriptor is closed unless handed out. A scratch archive (`unnamed`), only ever handed out
// as a descriptor, never has a name (scratch_file_create_at).
class TempArchive {
public:
    TempArchive(int dir, std::string name, std::string out, bool unnamed = false)
        : dir_(dir), name_(std::move(name)), out_(std::move(out)), path_(out_ + TEMP_MARK "XXXXXX"),
          unnamed_(unnamed) {}
    ~TempArchive() {
        if (fd_.get() >= 0 && !installed_)
            remove_file();
    }
    TempArchive(const TempArchive &) = delete;
    TempArchive &operator=(const TempArchive &) = delete;

    bool create() {
        if (unnamed_) {
            path_ = out_;
            fd_.reset(scratch_file_create_at(dir_, name_));
            if (fd_.get() < 0)
                log_debug_error("Couldn't create a scratch file for '%s'!", out_.c_str());
            return fd_.get() >= 0;
        }
        fd_.reset(temp_file_create_at(dir_, name_, tmp_name_));
        if (fd_.get() < 0) {
            log_debug_error("Couldn't create temporary archive file at '%s'!", path_.c_str());
            return false;
        }
        path_ = out_ + tmp_name_.substr(name_.size());
        return true;
    }
    int fd() const { return fd_.get(); }
    // The temporary file in reports.
    const char *path() const { return path_.c_str(); }

    // The finished archive as `temp` asks (see cdr_pcap.h): 0 once it is in place at `out`,
    // or its descriptor at offset 0 after the file was deleted; -1 on failure.
    int finish(int temp) { return temp == AR_OUT_DESCRIPTOR ? hand_over() : install(temp); }

private:
    void remove_file() {
        if (unnamed_)
            return;
        if (unlinkat(dir_, tmp_name_.c_str(), 0) != 0 && errno != ENOENT)
            log_debug_error("Couldn't remove temporary file '%s'!", path_.c_str());
        errno = 0;
    }

    // The content reaches the disk before the rename, and the rename before success is
    // reported: the caller deletes the raw data once an archive exists. With AR_OUT_DIR_LATER
    // the directory is left to the caller, with AR_OUT_UNFLUSHED nothing is flushed; with
    // AR_OUT_NOREPLACE (the directory left to the caller too) a file found at `out` stays: 1,
    // and the temporary file goes.
    int install(int temp) {
        if (temp != AR_OUT_UNFLUSHED && fsync(fd_.get()) != 0) {
            log_debug_error("Couldn't flush temp archive '%s' to disk!", path_.c_str());
            return -1;
        }
        if (renameat2(dir_, tmp_name_.c_str(), dir_, name_.c_str(), temp == AR_OUT_NOREPLACE ? RENAME_NOREPLACE : 0) !=
            0) {
            if (temp == AR_OUT_NOREPLACE && errno == EEXIST) {
                errno = 0;
                return 1;
            }
            log_debug_error("Couldn't rename temp archive '%s' to '%s'!", path_.c_str(), out_.c_str());
            return -1;
        }
        installed_ = true;
        if (temp == AR_OUT_DURABLE && fsync(dir_) != 0) {
            log_debug_error("Couldn't flush the directory of '%s' to disk!", out_.c_str());
            return -1;
        }
        return 0;
    }

    int hand_over() {
        remove_file();
        if (lseek(fd_.get(), 0, SEEK_SET) != 0) {
            log_debug_error("Couldn't rewind temp archive '%s'!", path_.c_str());
            return -1;
        }
        return fd_.release();
    }

    int dir_;
    std::string name_;
    std::string out_;
    std::string path_;
    std::string tmp_name_;
    bool unnamed_;
    Fd fd_;
    bool installed_ = false;
};

// One archive being written into a descriptor, with the entry object reused for every entry.
//
// libarchive writes through our own callback rather than archive_write_open_fd: a failed
// write (a full disk) is remembered here with its errno and hidden from libarchive, which
// otherwise abandons its deflate state without freeing it. Every step checks the remembered
// failure as well as libarchive's own result.
class Writer {
public:
    Writer() {
        struct archive *ar = archive_write_new();
        check_mem(ar);
        ar_.reset(ar);
        struct archive_entry *ar_entry = archive_entry_new();
        check_mem(ar_entry);
        entry_.reset(ar_entry);
    }

    bool open(Container container, int fd, const char *tmp_path) {
        struct archive *ar = ar_.get();
        sink_.fd = fd;
        int rc = ARCHIVE_OK;
        switch (container) {
        case Container::Zip:
            rc = archive_write_set_format_zip(ar);
            break;
        case Container::Tar:
            rc = archive_write_set_format_ustar(ar);
            break;
        case Container::TarGz:
            // The tar stream is compressed on its way to the descriptor.
            rc = archive_write_set_format_ustar(ar);
            gzip_ = std::make_unique<GzipStream>(fd, gzip_whole_max.load());
            sink_.gzip = gzip_.get();
            break;
        }
        // As for any regular file: the last block is not padded.
        if (rc == ARCHIVE_OK)
            rc = archive_write_set_bytes_in_last_block(ar, 1);
        if (rc == ARCHIVE_OK)
            rc = archive_write_open(ar, &sink_, nullptr, sink_write, nullptr);
        if (failed(rc)) {
            log_debug("Couldn't create archive at '%s': %s", tmp_path, error());
            return false;
        }
        return true;
    }

    // Writes one entry named `name` with the stat `st` and the content read from `src` up to
    // its end, which must be exactly st.st_size bytes (src_path names it in reports). Each
    // block read is added to `digest` and to `sha` when given.
    Step add(const char *name, const struct stat &st, int src, const char *src_path, Md5 *digest,
             Sha256 *sha = nullptr) {
        struct archive *ar = ar_.get();
        struct archive_entry *entry = entry_.get();
        archive_entry_clear(entry);
        archive_entry_copy_pathname(entry, name);
        archive_entry_copy_stat(entry, &st);
        if (failed(archive_write_header(ar, entry))) {
            log_debug("Couln't write archive header: %s", error());
            return Step::Failed;
        }
        Step step = read_blocks(src, st.st_size, src_path, [&](const unsigned char *buf, size_t n) {
            if (digest != nullptr && !digest->update(buf, n)) {
                log_debug("Couldn't compute the MD5 digest of file '%s'", src_path);
                return Step::Failed;
            }
            if (sha != nullptr && !sha->update(buf, n)) {
                log_debug("Couldn't compute the SHA-256 digest of file '%s'", src_path);
                return Step::Failed;
            }
            la_ssize_t written = archive_write_data(ar, buf, n);
            if (written < 0 || sink_.error != 0) {
                log_debug("Couldn't write compressed chain: %s", error());
                return Step::Failed;
            }
            return Step::Ok;
        });
        if (step != Step::Ok)
            return step;
        if (failed(archive_write_finish_entry(ar))) {
            log_debug("Couldn't write compressed chain: %s", error());
            return Step::Failed;
        }
        return Step::Ok;
    }

    // Ends the archive; true only when all of it reached the descriptor.
    bool close() {
        int rc = archive_write_close(ar_.get());
        if (rc == ARCHIVE_OK && sink_.gzip != nullptr && sink_.error == 0)
            sink_.error = sink_.gzip->finish();
        if (failed(rc)) {
            log_debug("Couldn't finish archive: %s", error());
            return false;
        }
        return true;
    }

private:
    struct Sink {
        int fd = -1;
        int error = 0;                // errno of the first failed write
        GzipStream *gzip = nullptr;  // compresses the stream when set
    };

    static la_ssize_t sink_write(struct archive *, void *data, const void *buf, size_t len) {
        Sink *sink = static_cast<Sink *>(data);
        if (sink->error == 0)
            sink->error = sink->gzip != nullptr ? sink->gzip->append(buf, len) : write_all(sink->fd, buf, len);
        return static_cast<la_ssize_t>(len);
    }

    bool failed(int rc) const { return rc != ARCHIVE_OK || sink_.error != 0; }
    // The reason of the last failure: the failed write's, else libarchive's.
    const char *error() { return sink_.error != 0 ? strerror(sink_.error) : ar_error(ar_.get()); }

    Sink sink_;
    std::unique_ptr<GzipStream> gzip_;
    std::unique_ptr<struct archive, WriterFree> ar_;
    std::unique_ptr<struct archive_entry, EntryFree> entry_;
};

// Little-endian fields of the ZIP records.
void put16(std::string &out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string &out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// MS-DOS date and time (local time, two-second steps) of t, each 16 bits, limited to the
// years the format can hold (1980 to 2107).
std::pair<unsigned, unsigned> dos_date_time(time_t t) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80)
        return {(1 << 5) | 1, 0};
    if (tm.tm_year > 207)
        return {(127u << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29};
    return {static_cast<unsigned>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday),
            static_cast<unsigned>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2))};
}

// The fields that the local and central records of one deflated entry share, from "version
// needed" to the extra field's length; `extra` receives the extra fields, Unix times and
// owner, as libarchive's ZIP writer writes them.
std::string zip_entry_fields(const char *name, const struct stat &st, uint32_t crc, size_t packed, std::string *extra) {
    extra->clear();
    put16(*extra, 0x5455);  // extended time stamp: modification, access, change
    put16(*extra, 13);
    *extra += '\x07';
    for (time_t t : {st.st_mtime, st.st_atime, st.st_ctime})
        put32(*extra, static_cast<uint32_t>(t));
    put16(*extra, 0x7875);  // Unix owner: version 1, 4-byte uid and gid
    put16(*extra, 11);
    *extra += '\x01';
    *extra += '\x04';
    put32(*extra, st.st_uid);
    *extra += '\x04';
    put32(*extra, st.st_gid);

    std::string f;
    auto [date, time] = dos_date_time(st.st_mtime);
    put16(f, 20);  // version needed: deflate
    put16(f, 0);   // flags
    put16(f, 8);   // method: deflate
    put16(f, time);
    put16(f, date);
    put32(f, crc);
    put32(f, static_cast<uint32_t>(packed));
    put32(f, static_cast<uint32_t>(st.st_size));
    put16(f, static_cast<unsigned>(strlen(name)));
    put16(f, static_cast<unsigned>(extra->size()));
    return f;
}

// A one-entry ZIP archive of src (at most ZIP_WHOLE_MAX bytes) written to fd: the file read
// whole, deflated in one piece, then the local header, the data, the central directory and
// its end record. The entry is named `name` and carries the stat `st`. Each block read is
// added to `sha` when given.
Step write_zip_whole(int fd, const char *name, const struct stat &st, int src, const char *src_path, Sha256 *sha) {
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    Step step = read_blocks(src, st.st_size, src_path, [&](const unsigned char *buf, size_t n) {
        if (sha != nullptr && !sha->update(buf, n)) {
            log_debug("Couldn't compute the SHA-256 digest of file '%s'", src_path);
            return Step::Failed;
        }
        data.append(reinterpret_cast<const char *>(buf), n);
        return Step::Ok;
    });
    if (step != Step::Ok)
        return step;
    if (is_killed())
        return Step::Stopped;
    Compressor compressor = new_compressor();
    std::vector<unsigned char> packed(libdeflate_deflate_compress_bound(compressor.get(), data.size()));
    size_t packed_len =
        libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), packed.data(), packed.size());
    if (packed_len == 0) {
        log_debug("Couldn't write compressed chain: %s", "deflate failed");
        return Step::Failed;
    }
    uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
    std::string extra;
    std::string fields = zip_entry_fields(name, st, crc, packed_len, &extra);

    std::string local;
    put32(local, 0x04034b50);
    local += fields + name + extra;
    int error = write_all(fd, local.data(), local.size());
    if (error == 0)
        error = write_all(fd, packed.data(), packed_len);
    if (error != 0) {
        log_debug("Couldn't write compressed chain: %s", strerror(error));
        return Step::Failed;
    }

    std::string central;
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made by: Unix, version 2.0
    central += fields;
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, static_cast<uint32_t>(st.st_mode) << 16);
    put32(central, 0);  // offset of the local header
    central += name + extra;
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);  // this disk
    put16(end, 0);  // disk of the central directory
    put16(end, 1);  // entries on this disk
    put16(end, 1);  // entries
    put32(end, static_cast<uint32_t>(central.size()));
    put32(end, static_cast<uint32_t>(local.size() + packed_len));
    put16(end, 0);  // comment length
    central += end;
    error = write_all(fd, central.data(), central.size());
    if (error != 0) {
        log_debug("Couldn't finish archive: %s", strerror(error));
        return Step::Failed;
    }
    return Step::Ok;
}

// Common first steps of the path forms of the directory builders: the input must be a directory.
bool check_input_dir(const char *in) {
    struct stat st;
    if (stat(in, &st) != 0) {
        if (errno != ENOENT)
            log_debug_error("stat() failed on path '%s'!", in);
        errno = 0;
        log_debug("Directory '%s' does not exist!", in);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_debug("'%s' is not a directory!", in);
        return false;
    }
    return true;
}

// What the entry names of the files below the input directory `label` begin with: for a label
// without a trailing "/" its last component and "/", with one nothing. The file's path below
// the input follows.
std::string entry_prefix(const char *label) {
    size_t len = strlen(label);
    if (len > 0 && label[len - 1] == '/')
        return "";
    const char *slash = strrchr(label, '/');
    return std::string(slash == nullptr ? label : slash + 1) + "/";
}

// The path of the file `rel` below the input directory `label`, for reports.
std::string input_path(const char *label, const std::string &rel) {
    size_t len = strlen(label);
    return len > 0 && label[len - 1] == '/' ? label + rel : std::string(label) + "/" + rel;
}

bool name_selected(Builder kind, const char *name, const char *name_pat) {
    struct tm tm = {};
    switch (kind) {
    case Builder::Cdr:
        return strlen(name) == minute_name_len(DATA_CDR) &&
               strptime(name, minute_name_tmpl(DATA_CDR), &tm) != nullptr;
    case Builder::Pcap:
        return strlen(name) == minute_name_len(DATA_PCAP) &&
               strptime(name, minute_name_tmpl(DATA_PCAP), &tm) != nullptr;
    case Builder::Compose:
        return zstr(name_pat) || strptime(name, name_pat, &tm) != nullptr;
    }
    return false;
}

void report_incomplete_walk(Builder kind, const char *in) {
    switch (kind) {
    case Builder::Compose:
        log_debug_error("Couldn't process all files in directory '%s'!", in);
        break;
    case Builder::Cdr:
        log_debug_error("Couldn't process all CDR files in directory '%s'!", in);
        break;
    case Builder::Pcap:
        log_debug_error("Couldn't process all files in PCAP directory '%s'!", in);
        break;
    }
}

// Opens the file `name` of the directory `dir` that a builder chose, to read an entry's data
// from it: never through a symbolic link (ELOOP), and only when what it opened is a regular
// file, whatever stood under that name when it was chosen. Its fstat, of which the entry's
// header is made, goes to *st; `path` names the file in reports. The descriptor, or -1
// (reported at DEBUG).
int open_chosen(int dir, const char *name, const char *path, struct stat *st) {
    test_point_name(TEST_POINT_BUILDER_OPEN, dir, name);
    Fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        log_debug_error("Couldn't open file '%s' for reading!", path);
        return -1;
    }
    if (fstat(fd.get(), st) != 0) {
        log_debug_error("fstat() failed on file '%s'!", path);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        log_debug("'%s' is not a regular file!", path);
        return -1;
    }
    return fd.release();
}

} // namespace

namespace {

std::atomic<long long> size_max{MINUTE_SIZE_MAX};

} // namespace

long long minute_size_max(void) { return size_max.load(); }

void ar_set_minute_size_max(long long bytes) { size_max.store(bytes); }

long long ar_read_bound(const struct stat &st) {
    const long long size = st.st_size, allocated = (long long)st.st_blocks * 512;
    return AR_READ_RATIO * std::max(std::min(size, allocated), AR_READ_FLOOR);
}

std::string hollow_file_why(const struct stat &st) {
    const long long size = st.st_size, stored = (long long)st.st_blocks * 512;
    if (!S_ISREG(st.st_mode) || size < HOLLOW_MIN_SIZE || stored >= size / HOLLOW_RATIO)
        return "";
    return str_format("of its %lld bytes only %lld are stored, so it holds no records", size, stored);
}

std::string minute_file_left_why(const struct stat &st) {
    const long long size = st.st_size, max = minute_size_max();
    std::string hollow = hollow_file_why(st);
    if (!hollow.empty() || !S_ISREG(st.st_mode) || size <= max)
        return hollow;
    return str_format("its %lld bytes are more than the %lld a minute file may hold", size, max);
}

bool minute_file_left(const char *path, const struct stat &st) {
    const std::string why = minute_file_left_why(st);
    if (why.empty())
        return false;
    int error = errno;
    log_debug("Left minute file '%s' alone: %s", path, why.c_str());
    errno = error;
    return true;
}

namespace {

// Handed each regular file that a walk selects: the descriptor of its directory, its name there
// and its path below the input ("HH/YYYYMMDDHHMM.cdr"). Answers as a step of the build.
using TakeFile = std::function<Step(int dir, const char *name, const std::string &rel)>;

struct InputWalk {
    Builder kind;
    const char *name_pat;
    const char *label;  // the input in reports
    const TakeFile &take;
};

// The walk below the directory open at fd (taken over), whose path below the input is rel
// ("" or ending in "/"; restored on return).
Step walk_dir(const InputWalk &w, int fd, std::string &rel) {
    Fd dir(fd);
    std::vector<DirName> names;
    if (!dir_names(dir.get(), names)) {
        report_incomplete_walk(w.kind, w.label);
        return Step::Failed;
    }
    const size_t rel_len = rel.size();
    for (const DirName &n : names) {
        if (is_killed())
            return Step::Stopped;
        const char *name = n.name.c_str();
        unsigned char type = n.type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Only a selected name may stand for data that would be missing.
                if (!name_selected(w.kind, name, w.name_pat)) {
                    errno = 0;
                    continue;
                }
                report_incomplete_walk(w.kind, w.label);
                return Step::Failed;
            }
            type = IFTODT(st.st_mode);
        }
        if (type == DT_DIR) {
            int sub = openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                report_incomplete_walk(w.kind, w.label);
                return Step::Failed;
            }
            rel.append(n.name).append("/");
            Step step = walk_dir(w, sub, rel);
            rel.resize(rel_len);
            if (step != Step::Ok)
                return step;
            continue;
        }
        if (type != DT_REG || !name_selected(w.kind, name, w.name_pat))
            continue;
        Step step = w.take(dir.get(), name, rel + n.name);
        if (step != Step::Ok)
            return step;
    }
    return Step::Ok;
}

// The walk of the directory builders: `take` for each selected regular file below the
// directory in_dir (not closed), in the program's order (see fs.h: within each directory the
// names in descending byte order, a subdirectory's tree where its name comes). Everything is
// opened relative to its directory's descriptor with O_NOFOLLOW: symbolic links, to files or
// to directories, are passed over as a physical fts walk passes them, and never followed;
// other kinds of files are passed over too. Ok after the whole tree; Stopped on a stop
// request; Failed when a directory cannot be read or a selected name's type cannot be told
// (reported here), or when `take` failed.
Step walk_input(Builder kind, const char *name_pat, int in_dir, const char *label, const TakeFile &take) {
    int fd = openat(in_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        log_debug_error("Couldn't traverse directory '%s'!", label);
        return Step::Failed;
    }
    std::string rel;
    return walk_dir(InputWalk{kind, name_pat, label, take}, fd, rel);
}

// The single-file archive of the regular file open at src (its stat st, src_path naming it in
// reports), its entry named `name`, made in tmp and finished as `temp` asks: as compress
// answers. The file's content as read is added to `sha` when given.
int zip_into(TempArchive &tmp, int src, const struct stat &st, const char *name, const char *src_path, int temp,
             Sha256 *sha = nullptr) {
    if (!tmp.create())
        return -1;
    if (st.st_size <= ZIP_WHOLE_MAX) {
        if (write_zip_whole(tmp.fd(), name, st, src, src_path, sha) != Step::Ok)
            return -1;
        return tmp.finish(temp);
    }
    Writer writer;
    if (!writer.open(Container::Zip, tmp.fd(), tmp.path()))
        return -1;
    if (writer.add(name, st, src, src_path, nullptr, sha) != Step::Ok || !writer.close())
        return -1;
    return tmp.finish(temp);
}

// What one read of an archive may still cost (see ar_read_bound): shared by its walk, the
// entries it gives and the single-file archives nested in them.
struct ReadBudget {
    long long limit;
    long long spent = 0;
    bool over = false;

    explicit ReadBudget(long long bound) : limit(bound) {}
    // Counts n more bytes of work: whether the bound still holds.
    bool charge(long long n) {
        spent += n;
        over = over || spent > limit;
        return !over;
    }
};

} // namespace

struct ArEntry {
    struct archive *ar;
    struct archive_entry *entry;
    ReadBudget *budget;
    long long taken = 0; // bytes of its data read so far
};

namespace {

// The source of data that the content digest of a manifest reads: read(buf, n) answers as
// ar_entry_read does (a count, fewer only at the end, 0 there, or -1).
using ReadData = std::function<ssize_t(void *buf, size_t n)>;

// Content as it streams by: its SHA-256 and length, and, for each length asked for in
// `prefixes` that the content holds more than, the SHA-256 of its first that many bytes.
struct ContentSink {
    Sha256 sha;
    long long size = 0;
    std::map<long long, std::string> *prefixes = nullptr;

    bool update(const char *p, size_t n) {
        while (prefixes != nullptr && n > 0) {
            auto at = prefixes->lower_bound(size);
            if (at == prefixes->end())
                break;
            if (at->first == size) {
                at->second = sha.so_far(); /* more follows: n > 0 */
                if (at->second.empty())
                    return false;
                ++at;
                if (at == prefixes->end())
                    break;
            }
            const size_t part = static_cast<size_t>(std::min<long long>(at->first - size, (long long)n));
            if (!sha.update(p, part))
                return false;
            size += (long long)part;
            p += part;
            n -= part;
        }
        size += (long long)n;
        return n == 0 || sha.update(p, n);
    }
};

// Data being digested, pulled block by block by the reader of a single-file archive or by the
// digest itself; every block pulled is added to the digest of the data as it is.
struct DataSource {
    explicit DataSource(const ReadData &r) : read(r) {}
    const ReadData &read;
    ContentSink whole;
    bool failed = false;
    char buf[AR_CHUNK];

    // The next block into buf: its length, 0 at the end, -1 once reading or digesting failed.
    ssize_t pull() {
        if (failed)
            return -1;
        ssize_t n = read(buf, sizeof(buf));
        if (n < 0 || (n > 0 && !whole.update(buf, static_cast<size_t>(n)))) {
            failed = true;
            return -1;
        }
        return n;
    }
};

la_ssize_t data_source_read(struct archive *ar, void *arg, const void **block) {
    DataSource *src = static_cast<DataSource *>(arg);
    ssize_t n = src->pull();
    if (n < 0) {
        archive_set_error(ar, EIO, "The data cannot be read");
        return ARCHIVE_FATAL;
    }
    *block = src->buf;
    return n;
}

int walk_entries(struct archive *rd, ar_entry_cb *cb, void *arg, ArWalkEnd *end, bool close, ReadBudget &budget);

// Streams the one file of the single-file archive that src's data is (a ZIP archive read
// cleanly to its end, with exactly one entry, a regular file whose data reads to its end) into
// *content, within `budget`. Whether the data is such an archive (false too on a stop request).
bool single_file_content(DataSource &src, ContentSink *content, ReadBudget &budget) {
    std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
    check_mem(reader.get());
    archive_read_support_format_zip(reader.get());
    if (archive_read_open(reader.get(), &src, nullptr, data_source_read, nullptr) != ARCHIVE_OK)
        return false;
    int files = 0;
    auto visit = [&](ArEntry *entry) {
        if (++files > 1 || ar_entry_type(entry) != S_IFREG)
            return 1;
        char buf[AR_CHUNK];
        for (;;) {
            ssize_t n = ar_entry_read(entry, buf, sizeof(buf));
            if (n < 0 || (n > 0 && !content->update(buf, static_cast<size_t>(n))))
                return 1;
            if (n == 0)
                break;
        }
        return 0;
    };
    int rc = walk_entries(
        reader.get(), [](ArEntry *e, void *arg) { return (*static_cast<decltype(visit) *>(arg))(e); }, &visit, nullptr,
        true, budget);
    return rc == 0 && files == 1;
}

// The content of a manifest entry (see ar_manifest_fd) of the data that `read` gives, read to
// its end: its digest into *digest and its length into *size; the SHA-256 of the data itself
// into *whole when it is given. With `prefixes`, the digests of the content's first bytes that
// it asks for (see ContentSink). A single-file archive that the data is, is read within
// `budget`. Ok; Failed when the data cannot be read; Stopped on a stop request.
Step digest_content(const ReadData &read, bool nested, ReadBudget &budget, std::string *digest,
                    std::string *whole = nullptr, long long *size = nullptr,
                    std::map<long long, std::string> *prefixes = nullptr) {
    DataSource src(read);
    std::map<long long, std::string> inner_prefixes;
    if (prefixes != nullptr)
        inner_prefixes = *prefixes;
    ContentSink inner;
    inner.prefixes = prefixes != nullptr ? &inner_prefixes : nullptr;
    src.whole.prefixes = prefixes;
    const bool single = nested && single_file_content(src, &inner, budget);
    // What the reader of the inner archive left of the data.
    for (;;) {
        if (is_killed())
            return Step::Stopped;
        ssize_t n = src.pull();
        if (n < 0)
            return Step::Failed;
        if (n == 0)
            break;
    }
    std::string sum = src.whole.sha.final();
    if (sum.empty())
        return Step::Failed;
    *digest = single ? inner.sha.final() : sum;
    if (digest->empty())
        return Step::Failed;
    if (size != nullptr)
        *size = single ? inner.size : src.whole.size;
    if (single && prefixes != nullptr)
        *prefixes = std::move(inner_prefixes);
    if (whole != nullptr)
        *whole = sum;
    return Step::Ok;
}

// digest_content of the regular file open at fd, read from its start, within the file's own
// read bound; *over, when given, tells whether that bound was met.
Step digest_fd(int fd, bool nested, std::string *digest, std::string *whole = nullptr, bool *over = nullptr) {
    struct stat st;
    if (fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        errno = 0;
        return Step::Failed;
    }
    ReadBudget budget(ar_read_bound(st));
    Step step = digest_content([fd](void *buf, size_t n) { return read_full(fd, buf, n); }, nested, budget, digest,
                               whole);
    if (over != nullptr)
        *over = budget.over;
    errno = 0;
    return step;
}

// What a build records of the entries it writes when it is asked for a manifest.
struct Recording {
    bool nested; // entries whose data is a single-file archive are digested by its content
    ArManifest entries;
};

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

long long ns_of(const struct timespec &t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }

// The manifest entry of a file that a builder has read all it reads of, through the descriptor
// src opened as `file` in dir, whose fstat before its reads was `before`: the file's state then,
// and whether fstat of src gives the same now.
ArManifestEntry read_file_entry(std::string name, std::string digest, std::string source, int dir, const char *file,
                                int src, const struct stat &before) {
    test_point_name(TEST_POINT_AFTER_READ, dir, file);
    ArManifestEntry e;
    e.name = std::move(name);
    e.digest = std::move(digest);
    e.source = std::move(source);
    e.size = (long long)before.st_size;
    e.mtime = ns_of(before.st_mtim);
    e.ino = (long long)before.st_ino;
    e.ctime = ns_of(before.st_ctim);
    struct stat now;
    e.stated = fstat(src, &now) == 0 && now.st_size == before.st_size && same_time(now.st_mtim, before.st_mtim) &&
               now.st_ino == before.st_ino && now.st_dev == before.st_dev && same_time(now.st_ctim, before.st_ctim);
    errno = 0;
    return e;
}

// Where a builder makes its archive: the name `name` in the directory `dir`, `path` naming
// the archive in reports.
struct Output {
    int dir;
    const char *name;
    const char *path;
};

// A minute file as it is stored in a PCAP day archive: its single-file archive, made in a
// deleted scratch file beside the day's archive, as the entry `entry` with ".gz" added. With
// `rec`, the entry is recorded with the digest of the minute's content as it was read to be
// compressed, which is the content of the single-file archive.
Step add_compressed_minute(Writer &writer, int dir, const char *name, const std::string &entry,
                           const std::string &path, const Output &out, Recording *rec) {
    struct stat st;
    Fd src(open_chosen(dir, name, path.c_str(), &st));
    if (src.get() < 0)
        return Step::Failed;
    if (minute_file_left(path.c_str(), st))
        return Step::Passed;
    const struct stat read_st = st;
    std::optional<Sha256> sha;
    if (rec != nullptr)
        sha.emplace();
    const std::string scratch_name = std::string("_") + name + ".gz";
    TempArchive scratch(out.dir, out.name + scratch_name, out.path + scratch_name, true);
    Fd zip(zip_into(scratch, src.get(), st, name, path.c_str(), AR_OUT_DESCRIPTOR, sha ? &*sha : nullptr));
    if (zip.get() < 0) {
        if (is_killed())
            return Step::Stopped;
        log_debug("Couldn't compress file '%s'", path.c_str());
        return Step::Failed;
    }
    struct stat zip_st;
    if (fstat(zip.get(), &zip_st) != 0) {
        // The header needs the size before the data: without it the entry cannot be written.
        log_debug_error("fstat() failed on file descriptor!");
        return Step::Failed;
    }
    st.st_size = zip_st.st_size;
    Step step = writer.add((entry + ".gz").c_str(), st, zip.get(), path.c_str(), nullptr);
    if (step == Step::Ok && rec != nullptr)
        rec->entries.push_back(read_file_entry(entry + ".gz", sha->final(), path, dir, name, src.get(), read_st));
    return step;
}

// A file as it is, as the entry `entry`, its blocks added to `digest` when given. With `rec`,
// the entry is recorded with the digest of the data written; in a nested archive, that of the
// single-file archive's content when the data is one, read back from the same descriptor (other
// bytes than were written, from a file that changed meanwhile, leave the digest empty).
Step add_file(Writer &writer, int dir, const char *name, const std::string &entry, const std::string &path,
              Md5 *digest, Recording *rec) {
    struct stat st;
    Fd src(open_chosen(dir, name, path.c_str(), &st));
    if (src.get() < 0)
        return Step::Failed;
    if (minute_file_left(path.c_str(), st))
        return Step::Passed;
    /* A compressed file whose content would cost more than its bound to read is left alone
     * before it is packed: what it holds is never known. */
    std::string content, before;
    if (rec != nullptr && rec->nested) {
        bool over = false;
        Step read = digest_fd(src.get(), true, &content, &before, &over);
        if (read == Step::Stopped)
            return read;
        if (over) {
            log_debug("Left compressed file '%s' alone: reading its content would cost more than %lld bytes",
                      path.c_str(), ar_read_bound(st));
            return Step::Passed;
        }
        if (read != Step::Ok)
            content.clear();
        if (lseek(src.get(), 0, SEEK_SET) != 0) {
            log_debug_error("Couldn't rewind file '%s'", path.c_str());
            return Step::Failed;
        }
    }
    std::optional<Sha256> sha;
    if (rec != nullptr)
        sha.emplace();
    Step step = writer.add(entry.c_str(), st, src.get(), path.c_str(), digest, sha ? &*sha : nullptr);
    if (step != Step::Ok || rec == nullptr)
        return step;
    const std::string written = sha->final();
    /* The content digested is that of the bytes written only when both reads gave them. */
    if (!rec->nested)
        content = written;
    else if (before != written)
        content.clear();
    rec->entries.push_back(read_file_entry(entry, content, path, dir, name, src.get(), st));
    return Step::Ok;
}

// cdr_archive_check on the archive open at fd, read from its start (fd stays the caller's, its
// offset left anywhere); `path` names it in reports.
int cdr_archive_check(int fd, const char *path, const unsigned char *digest, long entries) {
    Md5 md5;
    long found = 0;
    auto digest_entry = [&](ArEntry *entry) {
        found++;
        unsigned char buf[AR_CHUNK];
        for (;;) {
            if (is_killed())
                return -1;
            ssize_t n = ar_entry_read(entry, buf, sizeof(buf));
            if (n < 0) {
                log_debug("Couldn't read compressed chain: %s", ar_entry_error(entry));
                return -1;
            }
            if (n == 0)
                return 0;
            if (!md5.update(buf, static_cast<size_t>(n))) {
                log_debug("Couldn't compute the MD5 digest of archive '%s'", path);
                return -1;
            }
        }
    };
    ArWalkEnd end;
    int rc = ar_walk_fd(fd, AR_READ_TAR, digest_entry, &end);
    if (rc != 0) {
        // Only the archive's own end counts: an error before it may hide entries after it.
        if (end.step == AR_WALK_OPEN)
            log_debug("Couldn't open archive '%s' for reading: %s", path, end.error.c_str());
        else if (end.step == AR_WALK_HEADER)
            log_debug("Couldn't read archive header: %s", end.error.c_str());
        else if (end.step == AR_WALK_CLOSE)
            log_debug("Couldn't close archive '%s': %s", path, end.error.c_str());
        return -1;
    }
    unsigned char sum[Md5::SIZE];
    if (!md5.final(sum) || memcmp(sum, digest, sizeof(sum)) != 0 || found != entries) {
        log_debug_error("Integrity check failed!");
        return -1;
    }
    return 0;
}

// The directory builders: the selected regular files below the directory in_dir (not closed;
// `label` its path), in walk order, into the archive `out`.
// Adds the entries `carry` names, read from its archive, to the archive being written: each is
// written out to a deleted scratch file in the output directory first, whose descriptor the
// writer reads. Counts them in *entries. Step::Failed when one is missing or cannot be read.
// With `rec`, each is recorded under its new name with the digest of its data as written.
Step add_carried(Writer &writer, const ArCarry &carry, const Output &out, const char *label, Md5 *digest,
                 long *entries, Recording *rec) {
    size_t found = 0;
    std::map<std::string, size_t> seen; /* entries met so far by name */
    Step step = Step::Ok;
    ArWalkEnd end;
    int rc = ar_walk_fd(
        carry.fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            if (ar_entry_type(entry) != S_IFREG)
                return 0;
            auto [it, last] = carry.names.equal_range(ar_entry_name(entry));
            for (size_t k = seen[ar_entry_name(entry)]++; k > 0 && it != last; k--)
                ++it;
            if (it == last)
                return 0;
            Fd scratch(scratch_file_create_at(out.dir, std::string(out.name) + "_carried"));
            if (scratch.get() < 0) {
                log_debug_error("Couldn't create a scratch file beside '%s'!", out.path);
                step = Step::Failed;
                return 1;
            }
            struct stat st;
            if (ar_entry_write_fd(entry, scratch.get(), label) != 0 || fstat(scratch.get(), &st) != 0 ||
                lseek(scratch.get(), 0, SEEK_SET) != 0) {
                step = Step::Failed;
                return 1;
            }
            st.st_mode = S_IFREG | (ar_entry_perm(entry) & 07777);
            st.st_mtim.tv_sec = ar_entry_mtime(entry);
            st.st_mtim.tv_nsec = 0;
            st.st_uid = ar_entry_uid(entry);
            st.st_gid = ar_entry_gid(entry);
            std::optional<Sha256> sha;
            if (rec != nullptr && !rec->nested)
                sha.emplace();
            step = writer.add(it->second.c_str(), st, scratch.get(), label, digest, sha ? &*sha : nullptr);
            if (step != Step::Ok)
                return 1;
            if (rec != nullptr) {
                ArManifestEntry e;
                e.name = it->second;
                if (sha)
                    e.digest = sha->final();
                // The scratch file is the program's own: its content is read back as it was written.
                if (rec->nested)
                    step = digest_fd(scratch.get(), true, &e.digest);
                if (step == Step::Stopped)
                    return 1;
                step = Step::Ok;
                rec->entries.push_back(std::move(e));
            }
            found++;
            (*entries)++;
            return 0;
        },
        &end);
    errno = 0;
    if (step != Step::Ok)
        return step;
    if (rc != 0 || found != carry.names.size()) {
        log_debug("Couldn't carry %zu entries of an earlier archive into '%s': %s", carry.names.size(), out.path,
                  rc != 0 ? end.error.c_str() : "some are missing");
        return Step::Failed;
    }
    return Step::Ok;
}

// With `manifest`, the entries written are appended to it once the archive is finished.
int build_dir(Builder kind, int in_dir, const char *label, const char *name_pat, const Output &out, int temp,
              const ArCarry *carry = nullptr, ArManifest *manifest = nullptr) {
    TempArchive tmp(out.dir, out.name, out.path);
    if (!tmp.create())
        return -1;
    Writer writer;
    if (!writer.open(kind == Builder::Cdr ? Container::TarGz : Container::Tar, tmp.fd(), tmp.path()))
        return -1;

    Md5 digest;
    long entries = 0;
    std::optional<Recording> rec;
    if (manifest != nullptr)
        rec.emplace(Recording{kind != Builder::Cdr, {}});
    Recording *recording = rec ? &*rec : nullptr;
    const std::string prefix = entry_prefix(label);
    TakeFile take = [&](int dir, const char *name, const std::string &rel) {
        std::string entry = prefix + rel;
        std::string path = input_path(label, rel);
        Step step = kind == Builder::Pcap ? add_compressed_minute(writer, dir, name, entry, path, out, recording)
                                          : add_file(writer, dir, name, entry, path,
                                                     kind == Builder::Cdr ? &digest : nullptr, recording);
        if (step == Step::Ok)
            entries++;
        return step == Step::Passed ? Step::Ok : step;
    };
    if (walk_input(kind, name_pat, in_dir, label, take) != Step::Ok)
        return -1;
    if (carry != nullptr && !carry->names.empty() &&
        add_carried(writer, *carry, out, label, kind == Builder::Cdr ? &digest : nullptr, &entries, recording) !=
            Step::Ok)
        return -1;
    if (!writer.close())
        return -1;
    if (kind == Builder::Cdr) {
        // The archive is read back from the descriptor it was written through.
        unsigned char sum[Md5::SIZE];
        if (!digest.final(sum)) {
            log_debug("Couldn't finish the MD5 digest of '%s'", label);
            return -1;
        }
        if (cdr_archive_check(tmp.fd(), tmp.path(), sum, entries) != 0)
            return -1;
    }
    int rc = tmp.finish(temp);
    const bool made = temp == AR_OUT_DESCRIPTOR ? rc >= 0 : rc == 0;
    if (made && manifest != nullptr)
        manifest->insert(manifest->end(), std::make_move_iterator(rec->entries.begin()),
                         std::make_move_iterator(rec->entries.end()));
    return rc;
}

// compress on descriptors, `out` naming the archive in reports.
int compress_file(int in_dir, const char *in_name, const Output &out, int temp, const char *label) {
    struct stat st;
    if (fstatat(in_dir, in_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            log_debug_error("stat() failed on file '%s'!", label);
        errno = 0;
        log_debug("File '%s' does not exist!", label);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        log_debug("'%s' is not a regular file!", label);
        return -1;
    }
    Fd src(open_chosen(in_dir, in_name, label, &st));
    if (src.get() < 0)
        return -1;
    TempArchive tmp(out.dir, out.name, out.path);
    return zip_into(tmp, src.get(), st, in_name, label, temp);
}

// The last component of path ("" after a trailing "/").
const char *base_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// True for a name of a directory's own entry: not empty, no "/".
bool entry_of_dir(const char *name) { return !zstr(name) && strchr(name, '/') == nullptr; }

// The directory that the path forms make `out` in, opened with the links on its way followed
// as a path is. The descriptor, or -1 (reported as the temporary file that cannot be made).
int open_out_dir(const char *out) {
    int fd = -1;
    if (*base_of(out) == '\0')
        errno = EISDIR;
    else
        fd = open(dir_of(out).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        log_debug_error("Couldn't create temporary archive file at '%s'!",
                        (std::string(out) + TEMP_MARK "XXXXXX").c_str());
    return fd;
}

// The path forms of the directory builders: the input directory opened, its link followed.
int build_dir_path(Builder kind, const char *in, const char *name_pat, const char *out, int temp) {
    if (!check_input_dir(in))
        return -1;
    Fd in_dir(open(in, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (in_dir.get() < 0) {
        log_debug_error("Couldn't traverse directory '%s'!", in);
        return -1;
    }
    Fd out_dir(open_out_dir(out));
    if (out_dir.get() < 0)
        return -1;
    return build_dir(kind, in_dir.get(), in, name_pat, Output{out_dir.get(), base_of(out), out}, temp);
}

// The descriptor forms of the directory builders.
int build_dir_at(Builder kind, int in_dir, const char *name_pat, int out_dir, const char *out_name, int temp,
                 const char *label, const ArCarry *carry, ArManifest *manifest) {
    log_assert(!zstr(label));
    log_assert(entry_of_dir(out_name));
    return build_dir(kind, in_dir, label, name_pat, Output{out_dir, out_name, out_name}, temp, carry, manifest);
}

} // namespace



int compress(const char *in, const char *out, int temp) {
    log_assert(!zstr(in));
    log_assert(!zstr(out));
    // The file is reached from its directory: a link in its own place is not followed.
    Fd in_dir(open(dir_of(in).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (in_dir.get() < 0) {
        if (errno != ENOENT)
            log_debug_error("stat() failed on file '%s'!", in);
        errno = 0;
        log_debug("File '%s' does not exist!", in);
        return -1;
    }
    Fd out_dir(open_out_dir(out));
    if (out_dir.get() < 0)
        return -1;
    return compress_file(in_dir.get(), base_of(in), Output{out_dir.get(), base_of(out), out}, temp, in);
}

int compress_at(int in_dir, const char *in_name, int out_dir, const char *out_name, int temp, const char *label) {
    log_assert(entry_of_dir(in_name));
    log_assert(entry_of_dir(out_name));
    log_assert(!zstr(label));
    return compress_file(in_dir, in_name, Output{out_dir, out_name, out_name}, temp, label);
}

void cdr_set_gzip_whole_max(size_t bytes) { gzip_whole_max.store(bytes); }

int compose_tar(char *in_dir, const char *name_pat, const char *out, int temp) {
    log_assert(!zstr(in_dir));
    log_assert(!zstr(out));
    return build_dir_path(Builder::Compose, in_dir, name_pat, out, temp);
}

int compose_tar_at(int in_dir, const char *name_pat, int out_dir, const char *out_name, int temp, const char *label,
                   const ArCarry *carry, ArManifest *manifest) {
    return build_dir_at(Builder::Compose, in_dir, name_pat, out_dir, out_name, temp, label, carry, manifest);
}

int compress_cdr_dir(char *in, const char *out, int temp) {
    log_assert(!zstr(in));
    log_assert(!zstr(out));
    return build_dir_path(Builder::Cdr, in, nullptr, out, temp);
}

int compress_cdr_dir_at(int in_dir, int out_dir, const char *out_name, int temp, const char *label,
                        const ArCarry *carry, ArManifest *manifest) {
    return build_dir_at(Builder::Cdr, in_dir, nullptr, out_dir, out_name, temp, label, carry, manifest);
}

int compress_pcap_dir(char *in_dir, const char *out, int temp) {
    log_assert(!zstr(in_dir));
    log_assert(!zstr(out));
    return build_dir_path(Builder::Pcap, in_dir, nullptr, out, temp);
}

int compress_pcap_dir_at(int in_dir, int out_dir, const char *out_name, int temp, const char *label,
                         const ArCarry *carry, ArManifest *manifest) {
    return build_dir_at(Builder::Pcap, in_dir, nullptr, out_dir, out_name, temp, label, carry, manifest);
}

int cdr_archive_check(const char *path, const unsigned char *digest, long entries) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        log_debug("Couldn't open archive '%s' for reading: %s", path, strerror(errno));
        errno = 0;
        return -1;
    }
    return cdr_archive_check(fd.get(), path, digest, entries);
}

namespace {

// Passes over what the callback left of the entry's data, block by block within the walk's
// bound: libarchive would decompress all that the entry says it holds before the next header,
// and the holes of a sparse entry are passed over without being made. Whether the entry's data
// ended (false with the reason on the archive).
bool pass_over(ArEntry &entry) {
    for (;;) {
        const void *block;
        size_t size;
        la_int64_t offset;
        int rc = archive_read_data_block(entry.ar, &block, &size, &offset);
        if (rc == ARCHIVE_EOF)
            return true;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return false;
        if (!entry.budget->charge(static_cast<long long>(size))) {
            archive_set_error(entry.ar, EFBIG, "The archive gives more than %jd bytes", (intmax_t)entry.budget->limit);
            return false;
        }
    }
}

// The one loop over the entries of a reader that is open: cb for each entry until the
// archive's end (0, the reader closed when `close`) or a failure, a stop or cb ends it (-1,
// with the step in *end).
int walk_entries(struct archive *rd, ar_entry_cb *cb, void *arg, ArWalkEnd *end, bool close, ReadBudget &budget) {
    auto ended = [&](ArWalkStep step, bool with_error) {
        if (end != nullptr) {
            end->step = budget.over ? AR_WALK_BOUND : step;
            end->error = with_error || budget.over ? ar_error(rd) : "";
        }
        return -1;
    };
    for (;;) {
        if (is_killed())
            return ended(AR_WALK_STOPPED, false);
        struct archive_entry *header;
        int rc = archive_read_next_header(rd, &header);
        // The headers read so far, and the stream they lie in, are within the bound too.
        if (!budget.over && archive_filter_bytes(rd, 0) > budget.limit) {
            budget.over = true;
            archive_set_error(rd, EFBIG, "The archive reads as more than %jd bytes", (intmax_t)budget.limit);
        }
        if (budget.over)
            return ended(AR_WALK_BOUND, true);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK)
            return ended(AR_WALK_HEADER, true);
        ArEntry entry{rd, header, &budget};
        if (cb(&entry, arg) != 0)
            return ended(AR_WALK_CALLBACK, false);
        if (!pass_over(entry))
            return ended(AR_WALK_HEADER, true);
    }
    if (close && archive_read_close(rd) != ARCHIVE_OK)
        return ended(AR_WALK_CLOSE, true);
    return 0;
}

// Reads up to n bytes of data that `next` gives (as read(2) does) as read_full does, `taken`
// bytes of it read before: never more than one byte past minute_size_max() in all, and -1
// once the data goes on past it (with `taken` past it).
template <class Next>
ssize_t read_bounded(long long &taken, void *buf, size_t n, Next next) {
    const long long max = minute_size_max(), left = max - taken;
    if (left < 0)
        return -1;
    const size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(n), left + 1));
    ssize_t got = read_full_from(next, buf, want);
    if (got > 0)
        taken += got;
    return taken > max ? -1 : got;
}

// Reads `read(buf, size)` (a count, fewer only at the end, or -1) to its end into the 16 MD5
// bytes at sum. false when reading or the digest failed.
template <class Read>
bool md5_of(Read read, unsigned char *sum) {
    Md5 md5;
    return md5_feed(md5, read) && md5.final(sum);
}

// Calls use(read) with a reader of the content of the open regular file fd (from its start;
// with `zipped`, the data of the first entry of the single-file archive it holds) as
// cdr_pcap.h describes it: read(buf, n) answers as ar_entry_read does. use's answer, or false
// when the content cannot be opened.
template <class Use>
bool with_content_fd(int fd, int zipped, Use use) {
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_SET) == 0;
    errno = 0;
    if (!ok)
        return false;
    if (!zipped) {
        long long taken = 0;
        return use([&](char *buf, size_t n) {
            return read_bounded(taken, buf, n, [fd](void *b, size_t k) { return read(fd, b, k); });
        });
    }
    bool answer = false;
    int files = 0;
    /* Only a single-file archive read to its end has the content of its file. */
    int rc = ar_walk_fd(
        fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            if (++files > 1)
                return 1;
            answer = use([&](char *buf, size_t n) { return ar_entry_read(entry, buf, n); });
            return answer ? 0 : 1;
        },
        nullptr);
    errno = 0;
    return rc == 0 && answer;
}

// with_content_fd for the file at path (a link is not followed).
template <class Use>
bool with_content(const char *path, int zipped, Use use) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    errno = 0;
    return fd.get() >= 0 && with_content_fd(fd.get(), zipped, use);
}

// The reader of a ZIP archive that is the data of an entry of another archive: hands the
// entry's data to the inner reader and adds it to the entry's own digest.
struct NestedEntry {
    ArEntry *outer;
    Md5 whole;
    char buf[AR_CHUNK];
};

la_ssize_t nested_read(struct archive *, void *data, const void **block) {
    NestedEntry *n = static_cast<NestedEntry *>(data);
    la_ssize_t r = ar_entry_read(n->outer, n->buf, sizeof(n->buf));
    if (r > 0)
        n->whole.update(n->buf, static_cast<size_t>(r));
    *block = n->buf;
    return r;
}

} // namespace

namespace {

// A reader of the archive formats `formats` (gzip-compressed or not), not yet open.
std::unique_ptr<struct archive, ReaderFree> new_reader(int formats) {
    struct archive *rd = archive_read_new();
    check_mem(rd);
    std::unique_ptr<struct archive, ReaderFree> reader(rd);
    archive_read_support_filter_gzip(rd);
    if (formats & AR_READ_TAR)
        archive_read_support_format_tar(rd);
    if (formats & AR_READ_ZIP)
        archive_read_support_format_zip(rd);
    return reader;
}

} // namespace

int ar_walk(const char *path, int formats, ar_entry_cb *cb, void *arg, ArWalkEnd *end) {
    std::unique_ptr<struct archive, ReaderFree> reader = new_reader(formats);
    struct archive *rd = reader.get();
    if (archive_read_open_filename(rd, path, AR_CHUNK) != ARCHIVE_OK) {
        if (end != nullptr) {
            end->step = AR_WALK_OPEN;
            end->error = ar_error(rd);
        }
        return -1;
    }
    /* The file opened is the one looked at, unless it was replaced meanwhile: then the bound
     * is the least one. */
    struct stat st;
    ReadBudget budget(stat(path, &st) == 0 ? ar_read_bound(st) : AR_READ_RATIO * AR_READ_FLOOR);
    errno = 0;
    return walk_entries(rd, cb, arg, end, true, budget);
}

int ar_walk_fd(int fd, int formats, ar_entry_cb *cb, void *arg, ArWalkEnd *end) {
    std::unique_ptr<struct archive, ReaderFree> reader = new_reader(formats);
    struct archive *rd = reader.get();
    struct stat st;
    if (fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(rd, fd, AR_CHUNK) != ARCHIVE_OK) {
        if (end != nullptr) {
            end->step = AR_WALK_OPEN;
            end->error = errno != 0 && archive_errno(rd) == 0 ? strerror(errno) : ar_error(rd);
        }
        errno = 0;
        return -1;
    }
    ReadBudget budget(ar_read_bound(st));
    return walk_entries(rd, cb, arg, end, true, budget);
}

const char *ar_entry_name(const ArEntry *entry) { return cstr(archive_entry_pathname(entry->entry)); }

mode_t ar_entry_type(const ArEntry *entry) { return archive_entry_filetype(entry->entry); }

mode_t ar_entry_perm(const ArEntry *entry) { return archive_entry_perm(entry->entry); }

uid_t ar_entry_uid(const ArEntry *entry) { return static_cast<uid_t>(archive_entry_uid(entry->entry)); }

gid_t ar_entry_gid(const ArEntry *entry) { return static_cast<gid_t>(archive_entry_gid(entry->entry)); }

long long ar_entry_size(const ArEntry *entry) { return archive_entry_size(entry->entry); }

time_t ar_entry_mtime(const ArEntry *entry) { return archive_entry_mtime(entry->entry); }

ssize_t ar_entry_read(ArEntry *entry, void *buf, size_t n) {
    // An entry whose header states more than the bound is not read at all.
    const long long max = minute_size_max();
    if (archive_entry_size_is_set(entry->entry) && archive_entry_size(entry->entry) > max)
        entry->taken = max + 1;
    // errno is cleared first: a failure of libarchive is never taken for an interrupted read.
    if (entry->budget->over) {
        archive_set_error(entry->ar, EFBIG, "The archive gives more than %jd bytes", (intmax_t)entry->budget->limit);
        return -1;
    }
    ssize_t got = read_bounded(entry->taken, buf, n, [entry](void *b, size_t k) -> ssize_t {
        errno = 0;
        const ssize_t r = static_cast<ssize_t>(archive_read_data(entry->ar, b, k));
        if (r > 0 && !entry->budget->charge(r)) {
            archive_set_error(entry->ar, EFBIG, "The archive gives more than %jd bytes", (intmax_t)entry->budget->limit);
            return -1;
        }
        return r;
    });
    if (got < 0 && entry->taken > max)
        archive_set_error(entry->ar, EFBIG, "The entry holds more than %lld bytes of data", max);
    return got;
}

const char *ar_entry_error(const ArEntry *entry) { return ar_error(entry->ar); }

int ar_entry_same_fd(ArEntry *entry, int fd) {
    struct stat st;
    bool usable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  (!archive_entry_size_is_set(entry->entry) || archive_entry_size(entry->entry) == st.st_size) &&
                  lseek(fd, 0, SEEK_SET) == 0;
    errno = 0;
    if (!usable)
        return 0;
    char want[AR_CHUNK], got[AR_CHUNK];
    for (;;) {
        ssize_t n = ar_entry_read(entry, want, sizeof(want));
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (read_full(fd, got, static_cast<size_t>(n)) != n || memcmp(want, got, static_cast<size_t>(n)) != 0) {
            errno = 0;
            return 0;
        }
    }
    bool at_end = read_full(fd, got, 1) == 0;
    errno = 0;
    return at_end ? 1 : 0;
}

int ar_entry_same_file(ArEntry *entry, const char *path) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    errno = 0;
    return fd.get() < 0 ? 0 : ar_entry_same_fd(entry, fd.get());
}

int ar_entry_write_fd(ArEntry *entry, int fd, const char *label) {
    char buf[AR_CHUNK];
    HoleWriter out(fd);
    for (;;) {
        ssize_t n = ar_entry_read(entry, buf, sizeof(buf));
        if (n < 0) {
            log_debug("Couldn't read archive entry '%s': %s", label, ar_entry_error(entry));
            errno = 0;
            return -1;
        }
        int error = n == 0 ? out.finish() : out.write(buf, static_cast<size_t>(n));
        if (error != 0) {
            errno = error;
            log_debug_error("Couldn't write file '%s'!", label);
            errno = 0;
            return -1;
        }
        if (n == 0)
            break;
    }
    if (fsync(fd) != 0) {
        log_debug_error("Couldn't write file '%s'!", label);
        errno = 0;
        return -1;
    }
    return 0;
}

int ar_entry_write_temp(ArEntry *entry, const std::string &target, std::string &tmp) {
    Fd fd(temp_file_create(target, tmp));
    if (fd.get() < 0) {
        log_debug_error("Couldn't create temporary file '%s'!", (target + TEMP_MARK "XXXXXX").c_str());
        return -1;
    }
    bool ok = ar_entry_write_fd(entry, fd.get(), target.c_str()) == 0;
    if (ok && fd.close() != 0) {
        log_debug_error("Couldn't write file '%s'!", tmp.c_str());
        ok = false;
    }
    if (!ok)
        unlink(tmp.c_str());
    errno = 0;
    return ok ? 0 : -1;
}

int ar_entry_digest(ArEntry *entry, int nested, ArEntryDigest *out) {
    out->data.clear();
    out->inner = false;
    out->first.clear();
    unsigned char sum[Md5::SIZE];
    if (!nested) {
        if (!md5_of([&](char *buf, size_t n) { return ar_entry_read(entry, buf, n); }, sum))
            return -1;
        out->data.assign(reinterpret_cast<const char *>(sum), sizeof(sum));
        return 0;
    }
    NestedEntry data{entry, {}, {}};
    struct archive *inner = archive_read_new();
    check_mem(inner);
    std::unique_ptr<struct archive, ReaderFree> guard(inner);
    archive_read_support_format_zip(inner);
    if (archive_read_open(inner, &data, nullptr, nested_read, nullptr) == ARCHIVE_OK) {
        int files = 0;
        auto first = [&](ArEntry *minute) {
            out->inner = true;
            if (++files > 1)
                return 1;
            if (md5_of([&](char *buf, size_t n) { return ar_entry_read(minute, buf, n); }, sum))
                out->first.assign(reinterpret_cast<const char *>(sum), sizeof(sum));
            return 0;
        };
        /* Only a single-file archive read to its end has the content of its file. */
        if (walk_entries(
                inner, [](ArEntry *e, void *arg) { return (*static_cast<decltype(first) *>(arg))(e); }, &first,
                nullptr, false, *entry->budget) != 0)
            out->first.clear();
    }
    // What the inner reader left of the entry's data.
    for (;;) {
        la_ssize_t r = ar_entry_read(entry, data.buf, sizeof(data.buf));
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        data.whole.update(data.buf, static_cast<size_t>(r));
    }
    if (data.whole.final(sum))
        out->data.assign(reinterpret_cast<const char *>(sum), sizeof(sum));
    return 0;
}

int ar_manifest_fd(int fd, int nested, ArManifest &out, ArWalkEnd *end) {
    out.clear();
    int rc = ar_walk_fd(
        fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            if (ar_entry_type(entry) != S_IFREG)
                return 0;
            ArManifestEntry e;
            e.name = ar_entry_name(entry);
            if (digest_content([entry](void *buf, size_t n) { return ar_entry_read(entry, buf, n); }, nested != 0,
                               *entry->budget, &e.digest, nullptr, &e.content_size) != Step::Ok)
                return 1;
            out.push_back(std::move(e));
            return 0;
        },
        end);
    errno = 0;
    return rc == 0 ? 0 : -1;
}

int ar_content_prefixes_fd(int fd, int nested, std::map<std::string, std::map<long long, std::string>> &wanted) {
    int rc = ar_walk_fd(
        fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            auto it = ar_entry_type(entry) == S_IFREG ? wanted.find(ar_entry_name(entry)) : wanted.end();
            if (it == wanted.end())
                return 0;
            std::string digest;
            return digest_content([entry](void *buf, size_t n) { return ar_entry_read(entry, buf, n); }, nested != 0,
                                  *entry->budget, &digest, nullptr, nullptr, &it->second) == Step::Ok
                       ? 0
                       : 1;
        },
        nullptr);
    errno = 0;
    return rc == 0 ? 0 : -1;
}

bool ar_is_copy_of_fd(int archive_fd, int file_fd, const char *name) {
    bool same = false;
    ar_walk_fd(
        archive_fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            same = strcmp(ar_entry_name(entry), name) == 0 && ar_entry_same_fd(entry, file_fd) == 1;
            return 1;
        },
        nullptr);
    errno = 0;
    return same;
}

bool ar_is_copy_of(const char *archive, const char *path) {
    Fd archive_fd(open(archive, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    Fd file_fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    errno = 0;
    return archive_fd.get() >= 0 && file_fd.get() >= 0 &&
           ar_is_copy_of_fd(archive_fd.get(), file_fd.get(), get_basename(path));
}

namespace {

// Whether the content that `file` reads is the whole content that `start` reads, possibly
// followed by more.
template <class File, class Start>
bool extends(File &&file, Start &&start) {
    char a[AR_CHUNK], b[AR_CHUNK];
    for (;;) {
        ssize_t n = start(b, sizeof(b));
        if (n <= 0) {
            errno = 0;
            return n == 0;
        }
        if (file(a, static_cast<size_t>(n)) != n || memcmp(a, b, static_cast<size_t>(n)) != 0) {
            errno = 0;
            return false;
        }
    }
}

} // namespace

bool ar_content_extends(const char *path, int zipped, const char *head, int head_zipped) {
    return with_content(path, zipped, [&](auto &&file) {
        return with_content(head, head_zipped, [&](auto &&start) { return extends(file, start); });
    });
}

bool ar_content_extends_fd(int fd, int zipped, int head_fd, int head_zipped) {
    return with_content_fd(fd, zipped, [&](auto &&file) {
        return with_content_fd(head_fd, head_zipped, [&](auto &&start) { return extends(file, start); });
    });
}

int ar_content_md5(const char *path, int zipped, unsigned char *sum) {
    return with_content(path, zipped, [&](auto &&read) { return md5_of(read, sum); }) ? 0 : -1;
}

int ar_content_md5_fd(int fd, int zipped, unsigned char *sum) {
    return with_content_fd(fd, zipped, [&](auto &&read) { return md5_of(read, sum); }) ? 0 : -1;
}
