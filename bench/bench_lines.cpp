// The line splitter of the hosted clients' streams: how much memory a long line costs, how much a
// line that never ends costs at the default limit, and how fast a stream of ordinary events is
// split. Memory is the peak of the live heap above the starting point, counted by this program's
// own malloc family (glibc's, wrapped); time is CPU time, median and spread of several runs.
//
//   build/bin/bench_lines [line MiB] [runs]

#include "llm/linesplitter.h"

#include "benchsupport.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void *counted(void *pointer)
{
    if (pointer) {
        const long long now = liveBytes += static_cast<long long>(malloc_usable_size(pointer));
        long long peak = peakBytes.load(std::memory_order_relaxed);
        while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
    }
    return pointer;
}

void uncount(void *pointer)
{
    if (pointer)
        liveBytes -= static_cast<long long>(malloc_usable_size(pointer));
}

} // namespace

extern "C" {
void *malloc(size_t size)
{
    return counted(__libc_malloc(size));
}
void *calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size));
}
void *realloc(void *pointer, size_t size)
{
    uncount(pointer);
    return counted(__libc_realloc(pointer, size));
}
void *memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
void *aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void **result, size_t alignment, size_t size)
{
    void *pointer = counted(__libc_memalign(alignment, size));
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}
void free(void *pointer)
{
    uncount(pointer);
    __libc_free(pointer);
}
}

using namespace tovra;

namespace {

constexpr qsizetype readBytes = 16 * 1024; // what one read of a socket typically hands over

struct Memory
{
    long long peakAbove = 0;
    qsizetype fed = 0;
    bool overflowed = false;
};

// Feeds `total` bytes of one line (no terminator until the end) in reads of readBytes.
Memory oneLongLine(qsizetype total, qsizetype limit)
{
    const QByteArray piece(readBytes, 'x');
    const long long before = liveBytes.load();
    peakBytes = before;
    Memory memory;
    {
        LineSplitter splitter(limit);
        qsizetype lineBytes = 0;
        while (memory.fed < total && !splitter.overflowed()) {
            splitter.feed(piece);
            memory.fed += piece.size();
            lineBytes += piece.size();
        }
        const QList<QByteArray> lines = splitter.feed("\n");
        memory.overflowed = splitter.overflowed();
        if (!memory.overflowed && (lines.size() != 1 || lines.first().size() != lineBytes))
            std::abort();
    }
    memory.peakAbove = peakBytes.load() - before;
    return memory;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const qsizetype lineMiB = argc > 1 ? std::atoll(argv[1]) : 10;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    constexpr double mebibyte = 1024.0 * 1024.0;

    const qsizetype lineBytes = lineMiB * 1024 * 1024;
    const Memory longLine = oneLongLine(lineBytes, lineBytes + 1);
    std::printf("one line of %lld MiB in %lld KiB reads, limit above it: peak heap %.1f MiB (%.2f x the line)\n",
                static_cast<long long>(lineMiB), static_cast<long long>(readBytes / 1024),
                double(longLine.peakAbove) / mebibyte, double(longLine.peakAbove) / double(lineBytes));

    const Memory endless = oneLongLine(qsizetype(1) << 40, LineSplitter::defaultMaxLineBytes);
    std::printf("a line that never ends, default limit %.0f MiB: stopped after %.2f MiB, peak heap %.2f MiB\n",
                double(LineSplitter::defaultMaxLineBytes) / mebibyte, double(endless.fed) / mebibyte,
                double(endless.peakAbove) / mebibyte);

    // A stream of ordinary events: a data line of some 150 bytes and a blank line each.
    QByteArray events;
    const QByteArray event =
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a few words of the answer\"},"
        "\"finish_reason\":null}],\"id\":\"chatcmpl-0123456789\",\"object\":\"chat.completion.chunk\"}\r\n\r\n";
    while (events.size() < 64 * 1024 * 1024)
        events += event;
    std::vector<double> secondsPerGiB;
    qsizetype lineCount = 0;
    for (int run = 0; run < runs; ++run) {
        LineSplitter splitter;
        lineCount = 0;
        const double start = bench::cpuSeconds();
        for (qsizetype from = 0; from < events.size(); from += readBytes)
            lineCount +=
                splitter.feed(QByteArrayView(events).sliced(from, std::min(readBytes, events.size() - from))).size();
        secondsPerGiB.push_back((bench::cpuSeconds() - start) * 1024.0 * 1024.0 * 1024.0 / double(events.size()));
    }
    const auto [fastest, slowest] = std::minmax_element(secondsPerGiB.begin(), secondsPerGiB.end());
    std::printf("events (%lld lines, data lines of %lld bytes) in %lld KiB reads: %.3f s CPU per GiB, median of %d "
                "(%.3f to %.3f)\n",
                static_cast<long long>(lineCount), static_cast<long long>(event.size() - 4),
                static_cast<long long>(readBytes / 1024), median(secondsPerGiB), runs, *fastest, *slowest);
    return 0;
}
