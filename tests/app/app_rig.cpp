#include "app_rig.h"

#include <pthread.h>
#include <sys/stat.h>

#include "adb/system_process_runner.h"
#include "fake_program.h"
#include "net/system_resolver.h"

namespace kavori::testing {

// QApplication keeps references to argc and argv, so they are static. The platform is read during
// construction and must be set before it.
QApplication& testApplication() {
    static int argc = 1;
    static char name[] = "kavori-test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static auto* application = new QApplication(argc, argv);
    return *application;
}

HttpReply OfflineTransport::post(const std::string&, const std::string&) {
    HttpReply reply;
    reply.error = "offline";
    return reply;
}

HttpReply RecordingTransport::post(const std::string& url, const std::string& body) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
        // The lock covers only the note. Held during the inner post, it would make concurrent
        // requests wait for each other.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back({name, static_cast<unsigned long>(pthread_self()), body});
    }
    return m_inner->post(url, body);
}

std::vector<RecordingTransport::Request> RecordingTransport::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::shared_ptr<Environment> quietEnvironment(std::shared_ptr<ManualClock> clock) {
    auto env = std::make_shared<Environment>();
    env->http = std::make_shared<OfflineTransport>();
    env->clock = std::move(clock);
    env->processes = makeSystemProcessRunner();
    env->resolver = makeSystemResolver();
    env->killCommand = {"true", {}, {}};  // a test that ends processes sets its own
    const std::string folder = makeTempFolder("kavori-app-");
    env->tokenFile = folder + "/bin/token.txt";
    mkdir((folder + "/bin").c_str(), 0755);
    env->adb.program = folder + "/ADB/adb";
    env->serviceBaseUrl = "http://127.0.0.1:9/";
    env->vendorPageUrl = "http://127.0.0.1:9/vendor";
    env->adbImageName = "adb";
    env->toolImageName = "kavori";
    return env;
}

Controller makeController(std::shared_ptr<Environment> environment) {
    // Qt needs the application object before the first widget is made.
    testApplication();
    Controller controller;
    controller.window = new QMainWindow;
    controller.ui = new Ui_MainWindow(std::move(environment));
    controller.ui->setupUi(controller.window);
    controller.window->show();
    return controller;
}

std::string folderOf(const Environment& env) {
    // Cuts a fixed ending: "/tmp/kavori-app-a1b2c3/bin/token.txt" gives "/tmp/kavori-app-a1b2c3".
    // A test that changed tokenFile to another ending gets a wrong folder.
    return env.tokenFile.substr(0, env.tokenFile.size() - std::string("/bin/token.txt").size());
}

}  // namespace kavori::testing
