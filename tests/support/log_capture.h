/*
 * Captures the reports of the code under test: while a LogCapture lives, the local sinks
 * are a fresh log file at the given level and standard error is off.
 */
#ifndef HALVESTA_TEST_LOG_CAPTURE_H
#define HALVESTA_TEST_LOG_CAPTURE_H

#include <string>

#include "harness.h"
#include "log.h"

namespace harness {

class LogCapture {
public:
    explicit LogCapture(log_level level = DEBUG);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /* Everything written since construction or the last clear(). */
    std::string text() const;
    /* The file the reports go to (a process started anew may append to it). */
    const std::string &path() const { return file_; }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    /* The module name that starts the first report holding needle (what stands between the
     * level's ": " and " ("), or "<none>" when no report holds it. */
    std::string module_of(const std::string &needle) const;
    /* The function name of the first report holding needle (what stands between " (" and
     * "() "), or "<none>". */
    std::string function_of(const std::string &needle) const;
    void clear();

private:
    TempDir dir_;
    std::string file_;
};

} // namespace harness

#endif
