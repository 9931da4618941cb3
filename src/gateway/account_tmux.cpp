/*
 * Lists and kills tmux sessions by running the tmux client under the uid and gid that own the
 * server. Per-account calls derive the user, socket name and directory from the account; host-wide
 * calls find sockets on disk and address them by path. Both go through the exec hook, whose
 * production form forks, drops privileges and captures stdout and stderr together. That text
 * matters even on failure, because it tells "nothing is running" apart from a real error.
 */
#include "gateway/account_tmux.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/close_from.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "termproto/terminal.h"

namespace velmor::gateway {

namespace {

// The parsers read these fields by position, so a change in order here needs the same change in
// parseHostSessions.
const char* const kListFormat = "#{session_name} #{session_attached} #{session_activity}";
const char* const kHostListFormat = "#{session_name} #{session_attached} #{session_activity} #{session_created}";

std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && ws(line[i])) i++;
    std::size_t start = i;
    while (i < line.size() && !ws(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts a leading '+', which from_chars does not, and requires the whole text to be a number. On
// trailing text such as "12x" it returns false with `out` already set to 12, so callers must not
// use `out` after a failure.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// A pattern without matches, or a failed scan, gives an empty list.
std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

std::string Base(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resolves the program in the parent, so the child can call execve directly after fork. A name
// with a slash is returned unchecked, an empty PATH element means the current directory, and an
// empty result means nothing executable was found.
std::string FindInPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string full = (dir.empty() ? "." : dir) + "/" + program;
    if (access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

// Refuses 0 for either id, so a command is not run as root or in root's group, and refuses values
// that would be cut off in 32 bits. The outputs are written on success alone.
bool parseDropCreds(const std::string& uid, const std::string& gid, uint32_t& outUID, uint32_t& outGID) {
  int64_t u = 0, g = 0;
  if (!ParseInt64(uid, u) || !ParseInt64(gid, g) || u <= 0 || g <= 0 || u > UINT32_MAX || g > UINT32_MAX) return false;
  outUID = static_cast<uint32_t>(u);
  outGID = static_cast<uint32_t>(g);
  return true;
}

// Reads one session per line and skips lines with fewer than three fields or without the "web-"
// prefix. With now = 160, the line "web-a 1 100 50" gives an attached session, idle for 60 seconds
// and created at 50. The fourth field may be missing, which leaves the creation time at its
// default.
std::vector<HostWebtermSession> parseHostSessions(std::string_view output, int64_t now) {
  std::vector<HostWebtermSession> out;
  std::string_view rest = TrimSpace(output);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto f = Fields(line);
    if (f.size() < 3 || f[0].substr(0, 4) != "web-") continue;
    HostWebtermSession s;
    s.Name = std::string(f[0]);
    s.Attached = f[1] != "0";
    int64_t activity = 0;
    // Resets what a partly numeric field may have left behind. An unreadable time counts as 0, so
    // the session appears idle since 1970.
    if (!ParseInt64(f[2], activity)) activity = 0;
    // The clock is read separately from tmux's answer, so activity can be later than `now`; idle
    // time is then 0, not negative.
    s.IdleSeconds = std::max<int64_t>(0, now - activity);
    if (f.size() >= 4 && !ParseInt64(f[3], s.CreatedUnix)) s.CreatedUnix = 0;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Session> parseWebtermSessions(std::string_view output, int64_t now) {
  std::vector<Session> out;
  for (auto& h : parseHostSessions(output, now)) out.push_back(Session{h.Name, h.Attached, h.IdleSeconds});
  return out;
}

// Tells from tmux's own message that no server exists. A connection error counts only when the
// socket file is missing; another cause, such as a refused permission, remains an error.
bool benignTmuxListEmpty(std::string_view output) {
  auto s = TrimSpace(output);
  if (s.substr(0, 21) == "no server running on ") return true;
  return s.substr(0, 20) == "error connecting to " && s.find("No such file or directory") != std::string_view::npos;
}

bool benignTmuxKillGone(std::string_view output) {
  // A session can also be gone because its whole server has ended, so the empty-list messages
  // count here too.
  return TrimSpace(output).substr(0, 18) == "can't find session" || benignTmuxListEmpty(output);
}

std::vector<discoveredSocket> discoverWebtermSockets(const std::string& runDir, const std::string& legacyPattern,
                                                     int64_t legacyUID) {
  std::vector<discoveredSocket> out;
  auto add = [&](const std::string& path, const char* origin, int64_t owner) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is skipped instead of reporting the ids
    // of its target.
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // A negative `owner` turns the ownership check off.
    if (owner >= 0 && st.st_uid != static_cast<uid_t>(owner)) return;
    out.push_back(discoveredSocket{path, st.st_uid, st.st_gid, origin});
  };
  for (const auto& d : Glob(runDir + "/wt_*")) {
    // The socket must be named like its account directory, as in wt_x/tmux-1001/wt_x. This is the
    // layout that `run` produces by passing the user name to -L and the directory in TMUX_TMPDIR.
    for (const auto& s : Glob(d + "/tmux-*/" + Base(d))) add(s, "account", -1);
  }
  if (legacyUID >= 0) {
    for (const auto& s : Glob(legacyPattern)) add(s, "legacy", legacyUID);
  }
  return out;
}

int64_t legacyOwnerUID() {
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  // Any lookup failure gives a negative value, which makes discoverWebtermSockets skip the legacy
  // pattern.
  if (getpwnam_r("kalto-term", &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return -2;
  return pw.pw_uid;
}

// Runs a program as the given ids and collects its output until the pipe or the program ends. The
// result is empty for exit status 0 and an error otherwise; `output` keeps whatever was read in
// both cases. The caller needs the privilege to change ids.
base::Error RunAs(const base::Context& ctx, uint32_t uid, uint32_t gid, const std::string& program,
                  const std::vector<std::string>& args, const std::vector<std::string>& env, std::string& output) {
  output.clear();
  std::string path = FindInPath(program);
  if (path.empty()) return base::Errorf("exec: \"{}\": executable file not found in $PATH", program);
  if (ctx.Done()) return ctx.Err();
  // Everything the child touches is prepared before fork: only system calls run in between.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile. The copies
  // dup2 makes on 1 and 2 lack the flag and survive execve.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", base::ErrnoText(errno));
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return base::Errorf("fork/exec {}: {}", path, base::ErrnoText(e));
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // The gateway's sockets (listeners, browsers' connections, ttyd's) are not close-on-exec:
    // none of them may reach a program running as the account.
    if (base::CloseFrom(3) != 0) _exit(126);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Any failure ends the child before the program starts, and status 126 reports it to
    // the parent.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its own write end, or read would never report the end of the pipe.
  close(fds[1]);
  auto killer = ctx.OnDone([pid] { kill(pid, SIGKILL); });
  // The output ends at the end of the pipe, or with the program: what it handed its output to
  // (a tmux server the account runs, which may be anything listening on the account's socket)
  // can keep the pipe open for as long as it likes, and is not waited for.
  int status = 0;
  bool reaped = false;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // While the program runs, waking every 100 ms gives waitpid a chance to notice its exit. Once
    // it is reaped the timeout is 0, so the loop takes what is buffered and stops as soon as
    // nothing is ready.
    const int ready = poll(&p, 1, reaped ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (ready < 0 || reaped) break;
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) reaped = true;  // then take what is still in the pipe, without waiting
  }
  close(fds[0]);
  // Reached unreaped when the pipe closed first. This wait blocks until the program exits or the
  // context's end kills it.
  while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  killer.Reset();
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    if (code == 126) return base::Errorf("fork/exec {}: operation not permitted", path);
    return base::Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status)));
  return base::Error::New("tmux: unknown wait status");
}

AccountTmux::Hooks AccountTmux::ProductionHooks() {
  Hooks h;
  h.lookup = [](const std::string& name) -> std::optional<UnixCreds> {
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
    UnixCreds c;
    // An account whose uid or gid is 0 is reported as not found, so it gets no credentials to run
    // with.
    if (!parseDropCreds(std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), c.uid, c.gid)) return std::nullopt;
    return c;
  };
  h.exec = [](const base::Context& ctx, uint32_t uid, uint32_t gid, const std::string& dir,
              const std::vector<std::string>& args, std::string& output) {
    // The environment holds this one variable; nothing of the gateway's own environment is passed
    // on.
    return RunAs(ctx, uid, gid, "tmux", args, {"TMUX_TMPDIR=" + dir}, output);
  };
  h.discover = [](const std::string& runDir) {
    return discoverWebtermSockets(runDir, "/tmp/tmux-*/kalto-webterm", legacyOwnerUID());
  };
  h.lookupUser = [](uint32_t uid) -> std::string {
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return {};
    return pw.pw_name;
  };
  h.nowUnix = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  return h;
}

std::optional<AccountTmux::Creds> AccountTmux::creds(const std::string& account) const {
  std::string user = termproto::WtUnixUser(account);
  auto c = h_.lookup(user);
  if (!c) return std::nullopt;
  return Creds{c->uid, c->gid, user, runDir_ + "/" + user};
}

// Returns ErrWebtermUnavailable before starting anything when the account has no usable Unix user.
// Callers compare against that value to tell this case from a tmux failure.
base::Error AccountTmux::run(const base::Context& ctx, const std::string& account, std::vector<std::string> args,
                             std::string& output) const {
  auto c = creds(account);
  if (!c) return ErrWebtermUnavailable;
  // Options that select the server must come before the tmux subcommand, hence the insertion at
  // the front.
  args.insert(args.begin(), {"-L", c->user});
  return h_.exec(base::Context::WithTimeout(ctx, h_.limit), c->uid, c->gid, c->dir, args, output);
}

// Works in three steps: discover the sockets, query them in parallel, then collect the answers in
// discovery order. One failing server does not fail the listing; it is reported in Unlisted beside
// the sessions of the others.
base::Result<HostListing> AccountTmux::ListAllHostSessions(const base::Context& ctx) {
  // Taken once, so the idle times of all servers are measured against the same moment.
  const int64_t now = h_.nowUnix();
  struct Job {
    discoveredSocket sock;
    std::string output;
    base::Error err;
    bool started = false;
  };
  std::vector<Job> jobs;
  for (auto& sock : h_.discover(runDir_)) {
    uint32_t uid, gid;
    // Sockets owned by root (uid or gid 0) are never touched.
    if (parseDropCreds(std::to_string(sock.UID), std::to_string(sock.GID), uid, gid)) {
      jobs.push_back(Job{std::move(sock), {}, {}, false});
    }
  }
  // The servers are asked at once, under one bound for the whole listing: a server that never
  // answers (stopped, or anything else listening on a socket its account planted) costs one
  // bound, not one per socket. The first socket of every owner goes first, then the second of
  // every owner, and so on, so that one account's many sockets cannot keep another's waiting.
  std::vector<std::size_t> order(jobs.size());
  {
    std::unordered_map<uint32_t, std::size_t> seen;
    std::vector<std::size_t> rank(jobs.size());
    // The rank counts earlier sockets of the same owner. Owners 1001, 1001, 1001, 1002 get ranks
    // 0, 1, 2, 0, and the stable sort turns that into the order 0, 3, 1, 2.
    for (std::size_t i = 0; i < jobs.size(); i++) rank[i] = seen[jobs[i].sock.UID]++;
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  }
  const base::Context bounded = base::Context::WithTimeout(ctx, h_.limit);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker, so a job's fields are written without a
    // lock.
    for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
      Job& job = jobs[order[i]];
      // Past the bound the remaining jobs are passed over with `started` still false, which is how
      // the collection below recognizes them.
      if (bounded.Done()) continue;
      job.started = true;
      job.err = h_.exec(bounded, job.sock.UID, job.sock.GID, "",
                        {"-S", job.sock.Path, "list-sessions", "-F", kHostListFormat}, job.output);
      // When the bound cuts a query short, the error would merely describe how the client died.
      // The timeout is named instead, and partial output is discarded.
      if (job.err && bounded.Done()) {
        job.err = base::Errorf("no answer within {}", base::FormatDuration(h_.limit));
        job.output.clear();
      }
    }
  };
  {
    // The jthreads join when this block ends, so the jobs are complete before they are read below.
    std::vector<std::jthread> helpers;
    try {
      // Starts at 1 because the calling thread works as well. With one job, or a concurrency of 1,
      // no helper is started.
      for (std::size_t n = 1; n < std::min(jobs.size(), h_.concurrency); n++) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: those running, this one included, share the work.
    }
    work();
  }
  // Looks at the caller's context, not the bounded one: cancellation by the caller fails the whole
  // call, while running out of the listing's own time still returns partial results.
  if (ctx.Done()) return ctx.Err();

  HostListing listing;
  for (auto& job : jobs) {
    const auto& sock = job.sock;
    if (job.err && benignTmuxListEmpty(job.output)) continue;  // no server there: nothing to list
    std::string owner = h_.lookupUser(sock.UID);
    if (!job.started || job.err) {
      base::Error err = job.started ? job.err : base::Errorf("not reached within {}", base::FormatDuration(h_.limit));
      // tmux's words come from a server the account runs: quoted, and cut short.
      if (auto said = TrimSpace(job.output); !said.empty()) {
        err = base::Errorf("{}: {}", err, base::Quote(said.substr(0, 200)));
      }
      listing.Unlisted.push_back({sock.Path, sock.UID, sock.GID, std::move(owner), std::move(err)});
      continue;
    }
    for (auto& s : parseHostSessions(job.output, now)) {
      s.SocketPath = sock.Path;
      s.OwnerUID = sock.UID;
      s.OwnerGID = sock.GID;
      s.OwnerUser = owner;
      s.Origin = sock.Origin;
      listing.Sessions.push_back(std::move(s));
    }
  }
  return listing;
}

// Kills one session on a socket given by path, as its owner. The ids come from the caller and are
// not compared with the socket file here. A session that is already gone counts as success, so
// repeating the call does no harm.
base::Error AccountTmux::KillBySocket(const base::Context& ctx, const std::string& socketPath, uint32_t uid,
                                      uint32_t gid, const std::string& name) {
  if (!termproto::ValidSessionName(name)) return base::Error::New("invalid session name");
  if (uid == 0 || gid == 0) return base::Error::New("refusing root/invalid owner");
  std::string output;
  auto err = h_.exec(base::Context::WithTimeout(ctx, h_.limit), uid, gid, "",
                     {"-S", socketPath, "kill-session", "-t", "=" + name}, output);
  if (err && benignTmuxKillGone(output)) return {};
  return err;
}

base::Result<std::vector<Session>> AccountTmux::List(const base::Context& ctx, const std::string& account) {
  std::string output;
  auto err = run(ctx, account, {"list-sessions", "-F", kListFormat}, output);
  // Returned unwrapped so that the caller can still recognize it.
  if (err == ErrWebtermUnavailable) return err;
  if (err) {
    // An account without a running server has no sessions, which is an empty list and not an
    // error.
    if (benignTmuxListEmpty(output)) return std::vector<Session>{};
    return base::Errorf("webterm list-sessions: {}", err);
  }
  return parseWebtermSessions(output, h_.nowUnix());
}

base::Error AccountTmux::Kill(const base::Context& ctx, const std::string& account, const std::string& name) {
  if (!termproto::ValidSessionName(name)) return base::Error::New("invalid session name");
  std::string output;
  auto err = run(ctx, account, {"kill-session", "-t", "=" + name}, output);
  // The unavailable case is excluded first, because there no tmux ran and success would be a wrong
  // report.
  if (err && err != ErrWebtermUnavailable && benignTmuxKillGone(output)) return {};
  return err;
}

// Tries each possible slot of one device without listing first, since the session names can be
// derived from the address, device id and slot number. It is best effort: most slots may have no
// session, and failures are ignored.
base::Error AccountTmux::KillDeviceSessions(const base::Context& ctx, const std::string& account,
                                            const std::string& virtualIP, const std::string& deviceID) {
  for (int slot = 1; slot <= termproto::kMaxSlots; slot++) {
    std::string name = "web-" + termproto::DeriveTerminalSlotArg(virtualIP, deviceID, slot);
    if (!termproto::ValidSessionName(name)) continue;
    std::string output;
    // A missing Unix user would give the same answer for each further slot, so the loop ends here.
    if (run(ctx, account, {"kill-session", "-t", "=" + name}, output) == ErrWebtermUnavailable) break;
  }
  return {};
}

}  // namespace velmor::gateway
