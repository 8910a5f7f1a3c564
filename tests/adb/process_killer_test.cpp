// Ending processes by image name with the system's kill command, on real throw-away processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "adb/process_killer.h"
#include "adb/system_process_runner.h"
#include "adb_server.h"
#include "diagnostic_capture.h"
#include "recording_runner.h"

namespace kavori {
namespace {

// Far longer than these commands take, so only a hang would reach it.
constexpr auto kLong = std::chrono::milliseconds(60000);

namespace fs = std::filesystem;

// A copy of sleep running under a name of our choosing; killed and reaped when dropped.
class NamedProcess {
  public:
    // Needs an existing folder and a name not yet used in it, because copy_file throws when the
    // target exists. The path and argv are built before the fork, which leaves the child only
    // system calls to make before it becomes the copy.
    NamedProcess(const fs::path& folder, const std::string& name) : m_name(name) {
        const fs::path program = folder / name;
        fs::copy_file(testing::findInPath("sleep"), program);
        fs::permissions(program, fs::perms::owner_all);
        const std::string path = program.string();
        const char* argv[] = {path.c_str(), "600", nullptr};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
    }
    // After a failed fork m_pid is -1, and kill(-1) would signal every process this user may
    // signal, hence the first check. A reaped child is left alone because its pid may already
    // belong to another process.
    ~NamedProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Whether it runs the copy yet: the kernel then shows the first 15 bytes of its name.
    bool runsTheCopy() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/comm");
        std::string name;
        std::getline(in, name);
        // Names of up to 15 bytes are compared whole, as "kvbystander" is; of
        // "kvl4242-long-image-name" only "kvl4242-long-im" counts.
        return name == m_name.substr(0, 15);
    }
    // Meant to be polled: WNOHANG returns at once while the child lives. The status can be
    // collected only once, so the verdict is stored, and a child that ended in another way than by
    // SIGKILL stays false for good.
    bool endedByKill() {
        if (!m_reaped) {
            int status = 0;
            m_reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            m_killed = m_reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        }
        return m_killed;
    }
    bool running() {
        int status = 0;
        return !m_reaped && ::waitpid(m_pid, &status, WNOHANG) == 0;
    }

  private:
    std::string m_name;
    pid_t m_pid = -1;
    bool m_reaped = false;
    bool m_killed = false;
};

TEST(EndProcessesByImageName, EndsExactlyTheProcessesWithThatName) {
    // The pid in each name keeps the kill command away from processes of other test runs on the
    // same machine.
    const std::string id = std::to_string(::getpid());
    // With pid 4242, an unescaped "kv.4242" would also hit "kvx4242", and an unanchored one
    // "kv.4242x" and "xkv.4242". The long names already differ within their first 15 bytes, so the
    // spared one can be told apart. Read as a pattern, "k+(4242)*" would match "kk4242" and
    // "k4242" but not itself.
    const struct {
        const char* what;
        std::string imageName;
        std::vector<std::string> ended;
        std::vector<std::string> spared;
    } cases[] = {
        {"a dot is no wildcard, and the whole name must match",
         "kv." + id,
         {"kv." + id},
         {"kvx" + id, "kv." + id + "x", "xkv." + id}},
        // The kernel keeps 15 bytes of a process's name; a longer image name is matched on them.
        {"a name longer than a process name",
         "kvl" + id + "-long-image-name",
         {"kvl" + id + "-long-image-name"},
         {"kvl" + id + "-LONG-image-name"}},
        {"regular-expression characters",
         "k+(" + id + ")*",
         {"k+(" + id + ")*"},
         {"kk" + id, "k" + id}},
    };
    const fs::path folder = fs::temp_directory_path() / ("kavori-kill-" + id);
    const auto runner = makeSystemProcessRunner();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the copies of the previous case, which copy_file would refuse to overwrite.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Held by pointer because a growing vector would otherwise copy the objects and destroy
        // the old ones, and that destructor kills the process. Both vectors end with the round, so
        // no process of one case reaches the next.
        std::vector<std::unique_ptr<NamedProcess>> ended;
        std::vector<std::unique_ptr<NamedProcess>> spared;
        for (const auto& name : c.ended) {
            ended.push_back(std::make_unique<NamedProcess>(folder, name));
        }
        for (const auto& name : c.spared) {
            spared.push_back(std::make_unique<NamedProcess>(folder, name));
        }
        // Until execv the child still bears the test program's name. Killing earlier could miss a
        // process that should end, or spare one only because it had not taken its name yet.
        for (auto* group : {&ended, &spared}) {
            for (auto& process : *group) {
                ASSERT_TRUE(testing::eventually([&] { return process->runsTheCopy(); }))
                    << "the copy of sleep did not start";
            }
        }

        endProcessesByImageName(*runner, defaultKillCommand(), c.imageName, kLong);

        for (auto& process : ended) {
            EXPECT_TRUE(testing::eventually([&] { return process->endedByKill(); }));
        }
        // Looked at only after the others are seen dead, when the command has done its work.
        for (auto& process : spared) {
            EXPECT_TRUE(process->running());
        }
    }
    fs::remove_all(folder);
}

// A name that matches nothing runs the command and spares every other process; a missing command
// starts nothing; an empty name runs nothing at all. None of them writes a line.
TEST(EndProcessesByImageName, MissingCommandOrNoMatchDoesNothingQuietly) {
    const fs::path folder =
        fs::temp_directory_path() / ("kavori-nomatch-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    NamedProcess bystander(folder, "kvbystander");
    ASSERT_TRUE(testing::eventually([&] { return bystander.runsTheCopy(); }));
    // Wraps the real runner, so the commands truly run and are also noted.
    const auto runner = std::make_shared<testing::RecordingRunner>(makeSystemProcessRunner());
    testing::DiagnosticCapture capture;

    endProcessesByImageName(*runner, defaultKillCommand(),
                            "kavori-none-" + std::to_string(::getpid()), kLong);
    // Names the live bystander on purpose: if another kill command stood in for the missing one,
    // the bystander would die and the check below would fail.
    endProcessesByImageName(*runner, {"/nonexistent/pkill", {"-x"}, {}}, "kvbystander", kLong);
    endProcessesByImageName(*runner, defaultKillCommand(), "", kLong);

    const auto runs = runner->runs();
    // Three calls but two runs: the empty name never reached the runner.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].program, defaultKillCommand().program);
    EXPECT_TRUE(runs[0].result.started);
    EXPECT_FALSE(runs[0].result.timedOut);
    EXPECT_EQ(runs[1].program, "/nonexistent/pkill");
    EXPECT_FALSE(runs[1].result.started);
    EXPECT_TRUE(bystander.running());
    EXPECT_TRUE(capture.lines().empty());
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kavori
