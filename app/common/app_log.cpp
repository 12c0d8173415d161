/*
 * Routes each log line to a replaceable sink kept in one function-local static or, while that sink
 * is empty, to standard output as UTF-8.
 */
#include "common/app_log.h"

#include <cstdio>
#include <utility>

namespace pelmar {
namespace {

AppLogSink& currentSink() {
    static AppLogSink sink;
    return sink;
}

}  // namespace

void appLog(const QString& line) {
    if (const AppLogSink& sink = currentSink()) {
        sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushing after every line makes each line appear at once instead of waiting in the output
    // buffer.
    std::fflush(stdout);
}

AppLogSink setAppLogSink(AppLogSink sink) {
    return std::exchange(currentSink(), std::move(sink));
}

}  // namespace pelmar
