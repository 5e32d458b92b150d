/*
 * Finds how many CPUs the process may keep busy, and turns that count and the thread count asked
 * into a run's thread plan. usable_threads starts from the affinity mask, then walks from the
 * process's own cgroup v2 path up to the root, reading each cpu.max and keeping the smallest
 * limit. A file that cannot be read comes back empty and counts as no limit. plan_threads needs
 * nothing but its two arguments.
 */
#include "io/threads.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include <sched.h>

namespace strmfix {

namespace {

// True only when the whole text is a number: "12x" and "" both fail.
bool parse_number(std::string_view text, unsigned long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The cgroup v2 path of this process ("0::/PATH" in /proc/self/cgroup).
std::string own_cgroup() {
    const std::string text = read_text("/proc/self/cgroup");
    const std::size_t at = text.find("0::");
    // "0::" must start a line. Without it the path is empty and only the root's cpu.max is read.
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return "";
    const std::size_t end = text.find('\n', at);
    std::string path = text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

unsigned cpu_quota_limit(std::string_view cpu_max) {
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return 0;
    const std::string_view quota_text = cpu_max.substr(0, space);
    const std::string_view period_text = cpu_max.substr(space + 1);
    unsigned long long quota = 0;
    unsigned long long period = 0;
    if (quota_text == "max" || !parse_number(quota_text, quota) || !parse_number(period_text, period) ||
        quota == 0 || period == 0)
        return 0;
    // Rounded up: quota 150000 over period 100000 gives 1 + 1 = 2 CPUs.
    const unsigned long long cpus = quota / period + (quota % period != 0);
    return cpus > 65535 ? 65535 : static_cast<unsigned>(cpus);
}

unsigned usable_threads() {
    unsigned count = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        count = static_cast<unsigned>(CPU_COUNT(&set));
    // Any cgroup from the process's own up to the root may hold a quota; in a
    // container /sys/fs/cgroup is already the container's own.
    std::string path = own_cgroup();
    // For "/a/b" the files read are /a/b, /a, then the root (""), after which the loop ends.
    for (;;) {
        const unsigned limit = cpu_quota_limit(read_text("/sys/fs/cgroup" + path + "/cpu.max"));
        if (limit != 0 && limit < count) count = limit;
        if (path.empty()) break;
        path.erase(path.rfind('/'));
    }
    return count;
}

ThreadPlan plan_threads(unsigned asked, unsigned usable) {
    usable = std::max(usable, 1u);
    const unsigned threads = asked == 0 ? usable : asked;
    ThreadPlan plan;
    if (threads == 1) return plan; // everything in turn on the walk's thread
    // For asked 16 and usable 4: 8 chunks, 8 compressors, a writer thread, and 4 stretch threads.
    plan.gzip_chunks = gzip_chunks_per_thread * std::size_t{std::min(threads, usable)};
    plan.compressors = static_cast<unsigned>(std::min<std::size_t>(threads, plan.gzip_chunks));
    plan.writer_thread = usable > 1;
    plan.stretch_threads = std::min({threads, usable, max_stretch_threads});
    return plan;
}

} // namespace strmfix
