#include "log_capture.h"

#include <fstream>
#include <stdexcept>

namespace harness {

LogCapture::LogCapture(log_level level) : file_(dir_ / "capture.log") {
    log_init(INFO);
    log_set_stderr(0);
    log_set_level(level);
    if (log_set_file(file_.c_str()) != 0)
        throw std::runtime_error("cannot open " + file_);
    clear();  // the logger announces the file it opened
}

LogCapture::~LogCapture() {
    log_close_file();
    log_set_level(INFO);
    log_set_stderr(1);
}

std::string LogCapture::text() const { return read_file(file_); }

std::string LogCapture::module_of(const std::string &needle) const {
    const std::string all = text();
    const size_t at = all.find(needle);
    if (at == std::string::npos)
        return "<none>";
    const size_t start = all.rfind('\n', at) == std::string::npos ? 0 : all.rfind('\n', at) + 1;
    /* "<time> [<pid>] <LEVEL>: <module> (<function>() <file>:<line>) - <text>" */
    const size_t level = all.find("] ", start);
    const size_t name = level == std::string::npos ? level : all.find(": ", level);
    const size_t place = name == std::string::npos ? name : all.find(" (", name);
    if (place == std::string::npos || place > at)
        return "<none>";
    return all.substr(name + 2, place - name - 2);
}

void LogCapture::clear() { std::ofstream(file_, std::ios::trunc); }

} // namespace harness
