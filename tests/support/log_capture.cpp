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

namespace {

/* The prefix of the first report in `all` holding needle: "<time> [<pid>] <LEVEL>: <module>
 * (<function>() <file>:<line>) - <text>" cut into the module and the function; false when no
 * report holds it. */
bool report_prefix(const std::string &all, const std::string &needle, std::string &module, std::string &function) {
    const size_t at = all.find(needle);
    if (at == std::string::npos)
        return false;
    const size_t start = all.rfind('\n', at) == std::string::npos ? 0 : all.rfind('\n', at) + 1;
    const size_t level = all.find("] ", start);
    const size_t name = level == std::string::npos ? level : all.find(": ", level);
    const size_t place = name == std::string::npos ? name : all.find(" (", name);
    const size_t end = place == std::string::npos ? place : all.find("() ", place);
    if (end == std::string::npos || end > at)
        return false;
    module = all.substr(name + 2, place - name - 2);
    function = all.substr(place + 2, end - place - 2);
    return true;
}

} // namespace

std::string LogCapture::module_of(const std::string &needle) const {
    std::string module, function;
    return report_prefix(text(), needle, module, function) ? module : "<none>";
}

std::string LogCapture::function_of(const std::string &needle) const {
    std::string module, function;
    return report_prefix(text(), needle, module, function) ? function : "<none>";
}

void LogCapture::clear() { std::ofstream(file_, std::ios::trunc); }

} // namespace harness
