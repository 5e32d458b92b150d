/*
 * Runs the layout generator for a test and reads back the counts it prints. generator_arguments
 * turns each set field of a LayoutRequest into a flag and its value, and generate_layout runs the
 * generator binary with them. A nonzero exit status, or a requested count the output lacks, fails
 * the test fatally.
 */
#include "generated_layout.hpp"

#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace strmfix::testing {

namespace {

std::vector<std::string> generator_arguments(const LayoutRequest& request) {
    std::vector<std::string> args;
    const auto add = [&args](const std::string& name, const std::string& value) {
        // An empty string drops the flag too, so the generator keeps its default.
        if (value.empty()) return;
        args.push_back(name);
        args.push_back(value);
    };
    const auto add_number = [&add](const std::string& name, const std::optional<std::uint64_t>& value) {
        if (value) add(name, std::to_string(*value));
    };
    add("--sound", request.sound);
    add("--defective", request.defective);
    add_number("--seed", request.seed);
    add("--size", request.size);
    add_number("--aref-every", request.aref_every);
    add_number("--max-count", request.max_count);
    if (request.count_arefs) args.push_back("--count-arefs");
    if (request.count_arrays) args.push_back("--count-arrays");
    if (request.count_structures) args.push_back("--count-structures");
    args.insert(args.end(), request.extra.begin(), request.extra.end());
    return args;
}

// A fatal failure of the running test; the caller returns at once.
void fail(const std::vector<std::string>& args, const ToolRun& run, const std::string& why) {
    std::string command = "gdsgen";
    for (const std::string& arg : args) command += " " + arg;
    // FAIL() returns only from this helper, so each caller must return right after calling it.
    FAIL() << command << ": " << why << " (status " << run.status << ")\n" << run.err;
}

} // namespace

LayoutCounts generate_layout(const LayoutRequest& request) {
    const std::vector<std::string> args = generator_arguments(request);
    ToolOptions generator;
    generator.program = GDSGEN_BINARY;
    const ToolRun run = run_tool(args, generator);
    LayoutCounts counts;
    if (run.status != 0) {
        fail(args, run, "failed");
        // The counts stay zero here; the fatal failure already marks the test.
        return counts;
    }
    // One line for each count asked for, AREFs first.
    std::istringstream printed(run.out);
    // Only requested counts are read, in order: asking for arrays and structures alone, output
    // "7\n3" gives arrays 7 and structures 3.
    if ((request.count_arefs && !(printed >> counts.arefs)) || (request.count_arrays && !(printed >> counts.arrays)) ||
        (request.count_structures && !(printed >> counts.structures)))
        fail(args, run, "printed no count in \"" + run.out + "\"");
    return counts;
}

} // namespace strmfix::testing
