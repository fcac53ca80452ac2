// Stand-in for krv_backtest in the panel's tests. In its working directory it writes
// backtest_args.txt (each argument on a line of its own), backtest_pid.txt, and for the
// Nth --config file a copy (backtest_config_N.json) and its permission bits in octal
// (backtest_config_N.mode), read while the run holds it. KRV_FAKE_BACKTEST_MODE picks
// the rest: "report" (default) prints progress and a fixed report with one set a
// --config; "fail" prints progress and a message, and ends with status 3; "garbage"
// prints what is not JSON; "wait" prints progress, some of it malformed or split across
// writes, and waits to be killed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void say(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

const char* const kSetReports[] = {
    R"({"name":"set 1","changes":{},
 "report":{"trades":12,"wins":7,"losses":5,"win_rate":58.33,
  "profit_sol":0.42,"profit_per_trade_sol":0.035,"profit_factor":1.8,
  "expectancy_sol":0.035,"max_drawdown_sol":0.12,
  "best_trade_sol":0.31,"worst_trade_sol":-0.15,"average_hold_seconds":95.2,
  "exits":{"TP":3,"SL":4,"TRAIL":0,"TIME":5,"PARTIAL":0,"CREATOR":0},
  "unpriced":["Mint1111","Mint2222"],
  "open_at_end":[{"mint":"Mint3333","value_sol":0.2,"profit_sol":-0.05}]},
 "curve":[{"at":1766000000.5,"profit_sol":0.1},{"at":1766000600,"profit_sol":-0.02},{"at":1766003600,"profit_sol":0.42}]})",
    R"({"name":"set 2","changes":{"take_profit_percent":100},
 "report":{"trades":5,"wins":5,"losses":0,"win_rate":100.0,
  "profit_sol":0.9,"profit_per_trade_sol":0.18,"profit_factor":null,
  "expectancy_sol":0.18,"max_drawdown_sol":0.02,
  "best_trade_sol":0.4,"worst_trade_sol":0.00004,"average_hold_seconds":3725,
  "exits":{"TP":2,"SL":0,"TRAIL":1,"TIME":0,"PARTIAL":0,"CREATOR":2},
  "unpriced":[],
  "open_at_end":[]},
 "curve":[{"at":1766000300,"profit_sol":0.2},{"at":1766001000,"profit_sol":0.9}]})",
};

}  // namespace

int main(int argc, char** argv)
{
    const char* mode_env = std::getenv("KRV_FAKE_BACKTEST_MODE");
    const std::string mode = mode_env ? mode_env : "report";
    std::vector<std::string> configs;
    {
        std::ofstream args("backtest_args.txt");
        for (int i = 1; i < argc; ++i) {
            args << argv[i] << "\n";
            if (std::string(argv[i]) == "--config" && i + 1 < argc)
                configs.emplace_back(argv[i + 1]);
        }
        std::ofstream("backtest_pid.txt") << ::getpid() << "\n";
    }
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const std::string name = "backtest_config_" + std::to_string(i + 1);
        std::ifstream in(configs[i]);
        std::ostringstream text;
        text << in.rdbuf();
        std::ofstream(name + ".json") << text.str();
        struct stat info {};
        if (::stat(configs[i].c_str(), &info) == 0) {
            char mode_text[8];
            std::snprintf(mode_text, sizeof mode_text, "%o", unsigned(info.st_mode & 07777));
            std::ofstream(name + ".mode") << mode_text;
        }
    }

    if (mode == "fail") {
        say("progress 1 4\nreading the first recording\ncannot replay: the recording is damaged\nprogress 2 4\n");
        return 3;
    }
    if (mode == "garbage") {
        std::printf("done, no JSON here\n");
        return 0;
    }
    if (mode == "wait") {
        say("progress 1 8\nprogress 2\nprogress x 8\nprogress 9 8 7\nreplaying\nprogress 3 ");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        say("8\n");
        std::this_thread::sleep_for(std::chrono::seconds(60));  // never outlive a broken test for long
        return 0;
    }
    for (int done = 0; done <= 4; ++done) {
        const std::string line = "progress " + std::to_string(done) + " 4\n";
        say(line.c_str());
    }
    std::string sets;
    for (std::size_t i = 0; i < configs.size(); ++i)
        sets += (i ? "," : "") + std::string(kSetReports[i % 2]);
    std::printf(R"({"recordings":[%s],"latency_seconds":0.0,"sets":[%s]})", "\"data/recordings/2026-12-17.sqlite3\"",
                sets.c_str());
    std::printf("\n");
    return 0;
}
