/*
 * Runs the tests' helper programs as child processes and collects what they print or record. Spawn
 * and WaitPid are the shared base: TChild keeps a long-running server with its output pipe, while
 * Run sees one command through to its end. The server wrappers block in their constructors until
 * the child prints its ready text, so a constructed object can be connected to at once. The sink
 * hands its results back through files in its temporary folder, which are read on request.
 */
#include "TestPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvo::mail::test {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The argument pointers borrow from argv and are built before the fork. A negative inFd leaves the
// parent's standard input in place; outFd receives both output streams.
pid_t Spawn(const std::vector<std::string>& argv, int inFd, int outFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (inFd >= 0) dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // A group of its own, led by the child, lets a later kill of the negative pid reach its
    // descendants too.
    setpgid(0, 0);
    execvp(args[0], args.data());
    // Reached only when exec fails; _exit skips the exit handlers and buffers copied from the test
    // process.
    _exit(127);
  }
  return pid;
}

// Waits for pid at most timeout; returns the status or -1 if it is still running.
int WaitPid(pid_t pid, milliseconds timeout) {
  const auto end = steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Death by a signal is reported as 128, whichever signal it was, so -1 keeps its one meaning.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace

TChild::TChild(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = Spawn(argv, -1, fds[1]);
  // With the parent's write end closed, reading reaches end of file once the last process holding
  // the pipe exits.
  close(fds[1]);
  out_ = fds[0];
}

TChild::~TChild() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (WaitPid(pid_, seconds(5)) == -1) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      WaitPid(pid_, seconds(5));
    }
  }
  if (out_ >= 0) close(out_);
}

bool TChild::WaitFor(const std::string& text, milliseconds timeout) {
  const auto end = steady_clock::now() + timeout;
  // The search covers everything gathered so far, so text split across two reads is found, and
  // text that already arrived returns true without reading.
  while (output_.find(text) == std::string::npos) {
    const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, n);
  }
  return true;
}

int Run(const std::vector<std::string>& argv, const std::string& input, std::string& output,
        milliseconds timeout) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = Spawn(argv, in[0], out[1]);
  close(in[0]);
  close(out[1]);
  // Input is fed from a second thread because a child may fill its output pipe before it has read
  // all its input; writing and reading in turn could then block both sides. Closing the descriptor
  // gives the child its end of file.
  std::thread writer([fd = in[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += n;
    }
    close(fd);
  });
  output.clear();
  const auto end = steady_clock::now() + timeout;
  for (;;) {
    const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, n);
  }
  // End of output can come slightly before the exit, hence at least 100 ms of grace: with 40 s
  // left the wait is up to 40.1 s, with the deadline passed it is 100 ms.
  int status = WaitPid(
      pid, milliseconds(100) +
               std::max(milliseconds(0), duration_cast<milliseconds>(end - steady_clock::now())));
  if (status == -1) {
    kill(pid, SIGKILL);
    WaitPid(pid, seconds(5));
  }
  // The writer refers to the caller's input, so it must finish before returning. Joining after the
  // kill matters, as a write blocked on a full pipe ends when its reader is gone.
  writer.join();
  close(out[0]);
  return status;
}

// Both middle octets stay within 1 to 250. Pid 1234 gives 1 + 4 and 1 + 234, so host 9 is
// 127.5.235.9.
std::string Loopback(int host) {
  const int pid = static_cast<int>(getpid());
  return "127." + std::to_string(1 + (pid / 250) % 250) + "." + std::to_string(1 + pid % 250) +
         "." + std::to_string(host);
}

int FreePort(bool udp) {
  const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero from the initialisation, which makes bind pick a free one; getsockname
  // then reads it back.
  inet_pton(AF_INET, Loopback(1).c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// The lambda uses dir_ while child_ is being initialised, so dir_ must stay declared before
// child_. That order also stops the child before its folder is removed.
TSmtpSink::TSmtpSink(const std::string& address, int port, const std::vector<std::string>& options)
    : child_([&] {
        std::vector<std::string> argv = {"/usr/bin/python3", TARVO_MAIL_TEST_DIR "/smtp_sink.py",
                                         address, std::to_string(port), dir_.Path().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
      }()) {
  if (!child_.WaitFor("READY", seconds(30)))
    throw std::runtime_error("smtp sink did not start: " + child_.Output());
}

std::vector<TSinkRecord> TSmtpSink::Messages() const {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir_.Path()))
    if (e.path().filename().string().rfind("msg-", 0) == 0) entries.push_back(e.path());
  // Directory iteration has no defined order; sorting by path makes the records follow the entry
  // names.
  std::sort(entries.begin(), entries.end());
  std::vector<TSinkRecord> records;
  for (const auto& p : entries) {
    TSinkRecord r;
    r.MailFrom = Slurp(p / "mail_from");
    std::istringstream rcpts(Slurp(p / "rcpt_tos"));
    for (std::string line; std::getline(rcpts, line);) r.Recipients.push_back(line);
    r.Data = Slurp(p / "data");
    r.Login = Slurp(p / "login");
    r.Tls = Slurp(p / "tls") == "1";
    records.push_back(std::move(r));
  }
  return records;
}

int TSmtpSink::Count(const std::string& prefix) const {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir_.Path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

int TSmtpSink::Greetings() const { return Count("ehlo-"); }

int TSmtpSink::Logins() const { return Count("auth-"); }

TDnsmasq::TDnsmasq(const std::string& address, int port, const std::vector<std::string>& options)
    : child_([&] {
        // Staying in the foreground keeps the spawned pid that of the server, and logging to
        // standard error brings its start message into the pipe. The machine's own configuration,
        // resolvers and hosts file are shut out, so answers come from the given options.
        std::vector<std::string> argv = {"dnsmasq",
                                         "--no-daemon",
                                         "--conf-file=/dev/null",
                                         "--pid-file",
                                         "--bind-interfaces",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--log-facility=-",
                                         "--user=root",
                                         "--port=" + std::to_string(port),
                                         "--listen-address=" + address};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
      }()) {
  if (!child_.WaitFor("started", seconds(30)))
    throw std::runtime_error("dnsmasq did not start: " + child_.Output());
}

TDnsReferral::TDnsReferral(const std::string& address, int port, const std::string& nsHost)
    : child_({"/usr/bin/python3", TARVO_MAIL_TEST_DIR "/dns_referral.py", address,
              std::to_string(port), nsHost}) {
  // On a timeout or early exit the exception carries the child's output; child_ is already
  // constructed, so its destructor still stops the process.
  if (!child_.WaitFor("READY", seconds(30)))
    throw std::runtime_error("referral server did not start: " + child_.Output());
}

}  // namespace tarvo::mail::test
