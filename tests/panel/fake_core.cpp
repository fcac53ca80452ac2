// Stand-in for krv_core in the panel's tests. It takes no arguments, like the real
// engine; KRV_FAKE_CORE_MODE picks what it does: "run" (default) waits to be killed,
// "exit:N" ends with status N, "crash" dies from a signal. It writes fake_core.txt
// in its working directory so tests can see how it was started, and appends
// KRV_FAKE_CORE_LOG, if set, to logs/bot.log in one write, as its first record.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char**)
{
    const char* mode_env = std::getenv("KRV_FAKE_CORE_MODE");
    const std::string mode = mode_env ? mode_env : "run";
    {
        std::ofstream report("fake_core.txt");
        report << "arguments=" << argc - 1 << "\n";
    }
    if (const char* record = std::getenv("KRV_FAKE_CORE_LOG")) {
        std::ofstream log("logs/bot.log", std::ios::app);
        log << record << std::flush;
    }
    std::printf("console output that the panel discards\n");
    std::fflush(stdout);
    if (mode.rfind("exit:", 0) == 0)
        return std::atoi(mode.c_str() + 5);
    if (mode == "crash")
        std::raise(SIGKILL);
    std::this_thread::sleep_for(std::chrono::seconds(120));  // never outlive a broken test for long
    return 0;
}
