// The console table, then for each pair of benchmarks of the same run our time over the
// reference's, against the most the pair may take.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RatioPair {
    std::string ours;
    std::string reference;
    double limit;  // the highest acceptable ratio
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<RatioPair> pairs)
        : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular),
          pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the median stands for the benchmark.
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Iteration)
                times_.try_emplace(run.run_name.str(), run.GetAdjustedRealTime());
            else if (run.aggregate_name == "median")
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %-44s %7s %6s\n", "ours", "reference", "ratio", "limit");
        for (const RatioPair& pair : pairs_) {
            const auto ours = times_.find(pair.ours);
            const auto reference = times_.find(pair.reference);
            if (ours == times_.end() || reference == times_.end()) continue;
            const double ratio = ours->second / reference->second;
            std::printf("%-44s %-44s %6.2fx %5.2fx %s\n", pair.ours.c_str(), pair.reference.c_str(),
                        ratio, pair.limit, ratio <= pair.limit ? "within" : "OVER");
        }
        std::fflush(stdout);
    }

private:
    std::vector<RatioPair> pairs_;
    std::map<std::string, double> times_;
};

}  // namespace bench
