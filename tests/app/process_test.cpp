// Start-up and way out of real processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Each test runs a separate program to its end and checks what it leaves: its output, its exit
// status or a file. Two tests start a probe from KAVORI_PROBE_DIR, the third runs a CMake script.
// The waits have limits, so a child that hangs fails the test instead of blocking it.
QString probe(const char* name) {
    return QStringLiteral(KAVORI_PROBE_DIR "/") + name;
}

TEST(ProgramPath, IsTheExecutablesFolderWhateverTheWorkingDirectory) {
    QTemporaryDir tree;
    ASSERT_TRUE(QDir(tree.path()).mkpath("tool dir/sub"));
    ASSERT_TRUE(QDir(tree.path()).mkpath("elsewhere"));
    const QString toolDir = tree.path() + "/tool dir";
    const QString copy = toolDir + "/path_probe";
    ASSERT_TRUE(QFile::copy(probe("path_probe"), copy));
    // Without the owner's execute bit the copy could not be started.
    QFile(copy).setPermissions(QFile::permissions(copy) | QFileDevice::ExeOwner);

    // All three runs start the same copy, so the expected folder stays the same while argv[0] and
    // the working directory vary.
    const struct {
        QString program;
        QString workingDirectory;
    } runs[] = {
        {copy, tree.path() + "/elsewhere"},                      // absolute path, other folder
        {"../tool dir/path_probe", tree.path() + "/elsewhere"},  // relative argv[0]
        {"./path_probe", toolDir},                               // from its own folder
    };
    for (const auto& run : runs) {
        QProcess process;
        process.setWorkingDirectory(run.workingDirectory);
        process.start(run.program, QStringList());
        ASSERT_TRUE(process.waitForFinished(10000)) << run.program.toStdString();
        const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n');
        // Two printed lines split into three parts, the last one empty; fewer than two would make
        // lines[1] invalid.
        ASSERT_GE(lines.size(), 2);
        // Canonical paths, since the temporary folder may be reached through a symbolic link and
        // then be spelled differently.
        EXPECT_EQ(QDir(lines[0]).canonicalPath(), QDir(toolDir).canonicalPath());
        EXPECT_EQ(lines[1], lines[0] + "/bin/token.txt");
    }
}

TEST(Exit, ClosingTheWindowEndsTheProcessWithStatusZeroWhileWorkersRun) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.start(probe("exit_probe"), QStringList());
    ASSERT_TRUE(process.waitForStarted(10000));
    ASSERT_TRUE(process.waitForFinished(20000)) << "the process did not end";
    // Checked besides the exit code, which means nothing after a crash.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    // Shows that the workers really ran, without which a clean exit would prove little.
    EXPECT_TRUE(process.readAllStandardOutput().contains("worker still running\n"));
}

// The build makes an empty token file beside the tool; the tokens it will hold are the user's
// alone, so a new file is 0600 whatever the umask, and an existing one keeps its content and mode.
TEST(TokenFileLayout, ANewFileIsPrivateAndAnExistingOneIsLeftAlone) {
    QTemporaryDir folder;
    const auto touch = [](const QString& path) {
        QProcess cmake;
        cmake.start(KAVORI_CMAKE_COMMAND,
                    {"-DTOKEN_FILE=" + path, "-P", KAVORI_TOUCH_TOKEN_FILE_SCRIPT});
        EXPECT_TRUE(cmake.waitForFinished(30000));
        EXPECT_EQ(cmake.exitCode(), 0) << cmake.readAllStandardError().toStdString();
    };
    const auto mode = [](const QString& path) {
        struct stat status {};
        // EXPECT, because ASSERT returns without a value and this lambda must return one.
        EXPECT_EQ(stat(path.toLocal8Bit().constData(), &status), 0);
        // Drops the file type bits: a regular file's 0100600 becomes 0600.
        return status.st_mode & 07777;
    };
    const QString fresh = folder.path() + "/token.txt";
    touch(fresh);
    EXPECT_EQ(mode(fresh), 0600u);
    EXPECT_EQ(QFileInfo(fresh).size(), 0);

    const QString existing = folder.path() + "/own.txt";
    {
        // The inner scope closes the file, so its buffered bytes are on disk before the script
        // runs.
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("tokA\n");
    }
    // Differs from the 0600 of a new file, so a script that reset the mode would be noticed.
    ASSERT_EQ(chmod(existing.toLocal8Bit().constData(), 0644), 0);
    touch(existing);
    EXPECT_EQ(mode(existing), 0644u);
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("tokA\n"));
}

}  // namespace
