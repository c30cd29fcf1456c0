/*
 * Builds the texts and bytes that tests expect, and holds the helpers that do not depend on the
 * platform. Fields are padded to 16 bytes and joined into records for files, while the report
 * functions return pieces that a test strings together in the order the tool prints them. When the
 * order of entries is open, in_any_order() yields the candidates that is_one_of() then compares
 * with the real output. The short run_vlq() only fills a run_options and passes it to the full
 * overload.
 */
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <thread>

std::string field(const char* IN_stored, std::size_t IN_len)
{
    std::string f(IN_stored, IN_len);
    // The length given above keeps embedded zero bytes: six bytes such as "IPNA\0O" stay whole and
    // gain ten zeros. Input longer than 16 bytes is cut.
    f.resize(16, '\0');
    return f;
}

std::string record(const std::string& IN_name)
{
    // The name is appended as it stands, so it must already be a 16-byte field for the record to
    // have 32 bytes.
    return k_volume + IN_name;
}

std::string temp_tree::full(const std::string& IN_rel) const
{
    std::string out = root_;
    out += k_sep;
    for (char c : IN_rel)
        out += c == '/' ? k_sep : c;
    return out;
}

std::string dir_line(const std::string& IN_path)
{
    return "\nDirectory : " + IN_path + " \n";
}

std::string total(int IN_files)
{
    return "\n\n Patched " + std::to_string(IN_files) + " files\n";
}

std::string run_header(const std::string& IN_old, const std::string& IN_new)
{
    return "vlq 1.0.0 - bank name replacer for program and multisample files\n\n"
           "\tOld bank name : " +
           IN_old + "\n\tNew bank name : " + IN_new + "\n\n";
}

std::string survey_total(const std::vector<std::string>& IN_names, int IN_read)
{
    // Repeated names count each time, and the names are joined without a separator, so each must
    // bring its own line break.
    std::string out = "\n\n Found " + std::to_string(IN_names.size()) + " bank names\n";
    for (const std::string& n : IN_names)
        out += n;
    return out + "\n Read " + std::to_string(IN_read) + " files\n";
}

run_result run_vlq(const temp_tree& IN_tree, const std::vector<std::string>& IN_args,
                   const std::string& IN_rel, bool IN_unprivileged, const std::vector<std::string>& IN_env)
{
    run_options options;
    options.rel = IN_rel;
    options.unprivileged = IN_unprivileged;
    options.env = IN_env;
    return run_vlq(IN_tree, IN_args, options);
}

::testing::AssertionResult is_one_of(const std::string& IN_actual, const std::vector<std::string>& IN_allowed)
{
    for (const std::string& a : IN_allowed)
        if (IN_actual == a)
            return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "actual report:\n" << IN_actual << "\nallowed:";
    for (const std::string& a : IN_allowed)
        failure << "\n----\n" << a;
    return failure;
}

std::vector<std::string> in_any_order(const std::vector<std::string>& IN_entries,
                                      const std::function<std::string(const std::string&, bool)>& IN_block)
{
    std::vector<std::string> order = IN_entries, reports;
    // next_permutation() stops after the last order in sorted sequence, so only a sorted start
    // visits every order. Three different entries give six reports, equal entries give no repeated
    // order, and no entries give one empty report.
    std::sort(order.begin(), order.end());
    do {
        std::string report;
        for (std::size_t i = 0; i < order.size(); ++i)
            report += IN_block(order[i], i > 0);
        reports.push_back(report);
    } while (std::next_permutation(order.begin(), order.end()));
    return reports;
}

bool under_emulator()
{
#ifdef VLQ_TEST_EMULATOR
    return true;
#else
    return false;
#endif
}

bool emulator_breaks_store_load_order()
{
#ifdef VLQ_TEST_EMULATOR
    // Two threads each store to one place, then load the other: that both
    // loads see the old value is what such atomics forbid. The main thread
    // starts its half a little later from round to round, so that the two
    // halves meet.
    static const bool broken = [] {
        std::atomic<int> x{0}, y{0}, go{0}, ack{0};
        int seen_by_other = 0;
        const int rounds = 20000;
        std::thread other([&] {
            for (int i = 1; i <= rounds; ++i) {
                while (go.load(std::memory_order_acquire) != i)
                    std::this_thread::yield();
                y.store(1);
                // A plain int is enough: the release store to ack publishes it, and the main
                // thread reads it only after acquiring that round's number.
                seen_by_other = x.load();
                ack.store(i, std::memory_order_release);
            }
        });
        bool found = false;
        for (int i = 1; i <= rounds; ++i) {
            // Relaxed resets suffice, since the release store to go makes them visible before the
            // other thread begins the round.
            x.store(0, std::memory_order_relaxed);
            y.store(0, std::memory_order_relaxed);
            go.store(i, std::memory_order_release);
            // Delays by 0 to 63 steps; the signal fence emits no processor fence but keeps the
            // compiler from dropping the loop.
            for (int d = 0; d < i % 64; ++d)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            x.store(1);
            const int seen = y.load();
            while (ack.load(std::memory_order_acquire) != i)
                std::this_thread::yield();
            if (seen == 0 && seen_by_other == 0)
                found = true;
        }
        other.join();
        return found;
    }();
    return broken;
#else
    return false;
#endif
}
