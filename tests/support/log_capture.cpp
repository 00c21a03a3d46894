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

void LogCapture::clear() { std::ofstream(file_, std::ios::trunc); }

} // namespace harness
