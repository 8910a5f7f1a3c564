// kavori-cli as users get it, but its run's clock is the real clock with every wait of 600 s or
// more (the watchers' waits between their requests) lasting KAVORI_TEST_LONG_WAIT_MS instead
// (default 300), so that a test sees a second pass of the liveness watcher. Shorter waits (the adb
// tracker's retry, the probes' backoff) and every bounded wait stay real. KAVORI_TEST_OWN_ADDRESS,
// when set, is the address the machine's own name resolves to (the relays' address).
#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "cli/cli_main.h"
#include "net/host_resolver.h"

namespace {

class ShortLongWaitsClock final : public kavori::Clock {
  public:
    ShortLongWaitsClock(std::shared_ptr<kavori::Clock> real, std::chrono::milliseconds longWait)
        : m_real(std::move(real)), m_longWait(longWait) {}
    void sleepFor(std::chrono::milliseconds duration) override {
        m_real->sleepFor(duration >= std::chrono::seconds(600) ? m_longWait : duration);
    }
    std::chrono::milliseconds now() const override { return m_real->now(); }

  private:
    const std::shared_ptr<kavori::Clock> m_real;
    const std::chrono::milliseconds m_longWait;
};

}  // namespace

int main(int argc, char** argv) {
    const char* text = std::getenv("KAVORI_TEST_LONG_WAIT_MS");
    const long milliseconds = text != nullptr ? std::atol(text) : 300;
    const std::chrono::milliseconds longWait(milliseconds > 0 ? milliseconds : 300);
    kavori::cli::cliMain(argc, argv, [longWait](const kavori::cli::RunSettings& settings) {
        std::shared_ptr<kavori::Environment> env = kavori::cli::systemRunEnvironment(settings);
        env->clock = std::make_shared<ShortLongWaitsClock>(env->clock, longWait);
        if (const char* address = std::getenv("KAVORI_TEST_OWN_ADDRESS")) {
            env->resolver = std::make_shared<kavori::FixedAddressResolver>(address);
        }
        return env;
    });
}
