/*
 * Builds one document tree from tables of rows, starts both servers on it and sends each row's
 * request first to Apache, then to ours. Each answer is reduced to a TOutcome, the two are
 * compared into a list of named differences, and the row's expectation decides whether that list
 * is acceptable. The tree has to be complete before its permissions are opened and the servers
 * start. The suite holds the servers in static state: StartServers fills it, SetUp stops tests
 * after a failed start, and TearDownTestSuite ends it.
 */
#include "ReferenceHarness.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Fetch.h"
#include "TestSupport.h"
#include "Waiting.h"

namespace tarvo::web::test {
namespace {

namespace fs = std::filesystem;

// Users of the password file, each with its password in another of htpasswd's formats.
constexpr const char* kUsers[][2] = {
    {"alice", "-B"}, {"bob", "-m"}, {"carol", "-s"}, {"dave", "-d"}};

// Prints "RAN", then what kProbeVariables says.
const std::string kProbe = std::string(R"(<?php
echo "RAN\n";
foreach (explode(' ', ')") +
                           kProbeVariables + R"(') as $name)
    echo $name, "\t", $_SERVER[$name] ?? '(unset)', "\n";
echo "GET\t", json_encode($_GET, JSON_UNESCAPED_SLASHES), "\n";
$redirects = array_values(array_filter(array_keys($_SERVER),
    function ($name) { return strncmp($name, 'REDIRECT_', 9) == 0; }));
sort($redirects);
echo "REDIRECTS\t", implode(' ', $redirects), "\n";
)";

// Answers slower than this are marked so in the row's line (a hint, not a verdict).
constexpr double kQuickly = 1.0;

// What one server's answer says.
struct TOutcome {
  int Status = 0;
  bool Ran = false;       // the probe script ran
  std::string User;       // REMOTE_USER as the probe saw it; "" when empty or not set
  std::string Challenge;  // a WWW-Authenticate field: `Basic realm="..."` when it is one
  std::string Location;   // without the server's own "http://127.0.0.1:port"; "" when none
  std::string Body;       // a static file's content (200, no script ran); "" otherwise
  // Keyed by the text before a line's first tab, so GET and REDIRECTS sit beside the server
  // variables.
  std::map<std::string, std::string> Seen;    // what the probe printed
  // Holds an entry for each name in the row's Fields, "(absent)" for a missing one, so Differences
  // can call at() on both outcomes.
  std::map<std::string, std::string> Fields;  // the answer's header fields, by name
  double Seconds = 0;                         // the time the answer took
};

// Splits at whitespace; repeated spaces give no empty words, and "" gives an empty vector, so a
// row with no Fields compares none.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Whether the comma-separated `list` names `item` ("script ran" is one item).
bool Names(const std::string& list, const std::string& item) {
  // For "status, script ran" the second entry is " script ran": first is 1, last is 10, and the 10
  // characters between them match "script ran". Entries must match whole.
  std::istringstream in(list);
  for (std::string entry; std::getline(in, entry, ',');) {
    const auto first = entry.find_first_not_of(' ');
    const auto last = entry.find_last_not_of(' ');
    if (first != std::string::npos && entry.substr(first, last - first + 1) == item) return true;
  }
  // An empty list ends here, so a kDiffers row without Differs accepts no difference.
  return false;
}

// A field as the rows compare it: Content-Type by its media type, in lower case.
std::string FieldValue(const TCurlAnswer& answer, const std::string& name) {
  // Keeps a missing field distinct from one sent with an empty value.
  if (answer.Count(name) == 0) return "(absent)";
  std::string value = answer.Value(name);
  if (name == "Content-Type") {
    // "Text/HTML ; charset=UTF-8" becomes "text/html". Without a ';' find gives npos and substr
    // keeps the whole value.
    value = value.substr(0, value.find(';'));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  }
  return value;
}

// `self`: "http://127.0.0.1:port" of the server that answered.
TOutcome OutcomeOf(const TCurlAnswer& answer, double seconds, const std::string& self,
                   const TCase& row) {
  TOutcome outcome;
  outcome.Status = answer.Status;
  outcome.Seconds = seconds;
  // Only a body that begins with the mark counts: a probe sent as plain source begins with "<?php"
  // and so did not run.
  outcome.Ran = answer.Body.rfind("RAN\n", 0) == 0;
  if (outcome.Ran) {
    std::istringstream lines(answer.Body);
    for (std::string line; std::getline(lines, line);)
      if (const auto tab = line.find('\t'); tab != std::string::npos)
        outcome.Seen[line.substr(0, tab)] = line.substr(tab + 1);
    // An unset and an empty REMOTE_USER both give an empty User, so the "user" comparison treats
    // them alike; Seen keeps them apart for a row that lists the variable in Compared.
    outcome.User = outcome.Seen["REMOTE_USER"];
    if (outcome.User == "(unset)") outcome.User.clear();
  } else if (answer.Status == 200) {
    // Kept for status 200 alone, so the wording of error pages is not compared.
    outcome.Body = answer.Body;
  }
  if (answer.Count("WWW-Authenticate") > 0) {
    outcome.Challenge = answer.Value("WWW-Authenticate");
    const auto realm = outcome.Challenge.find("realm=\"");
    // The 7 is the length of realm=" and the search is for the closing quote. `Basic
    // realm="Staff", charset="UTF-8"` is cut to `Basic realm="Staff"`; another scheme, or a realm
    // without its closing quote, stays whole.
    const auto end = realm == std::string::npos ? realm : outcome.Challenge.find('"', realm + 7);
    if (outcome.Challenge.rfind("Basic ", 0) == 0 && end != std::string::npos)
      outcome.Challenge = outcome.Challenge.substr(0, end + 1);  // parameters after the realm
  }
  if (answer.Count("Location") > 0) {
    outcome.Location = answer.Value("Location");
    // Apache names itself in full; a path of one's own is the same place.
    if (outcome.Location.rfind(self, 0) == 0 &&
        (outcome.Location.size() == self.size() || outcome.Location[self.size()] == '/' ||
         outcome.Location[self.size()] == '?'))
      outcome.Location.erase(0, self.size());
  }
  for (const std::string& name : Words(row.Fields)) outcome.Fields[name] = FieldValue(answer, name);
  return outcome;
}

// The variable `name` as the probe printed it.
std::string SeenOf(const TOutcome& outcome, const std::string& name) {
  // A name in Compared has to be one the probe prints; for any other, both sides read "(not
  // printed)" and count as equal.
  const auto found = outcome.Seen.find(name);
  return found == outcome.Seen.end() ? "(not printed)" : found->second;
}

// The PHP bridge registers REDIRECT_STATUS (200) and REDIRECT_URL (the request's path) for every
// script, fixed variables of its design; Apache sets them only after an internal redirect.
// Where Apache has none, ours' own are no difference.
bool FixedBridgeVariable(const std::string& name, const std::string& apache,
                         const std::string& ours) {
  // Once Apache has set the variable, ours must match it exactly; REDIRECT_STATUS is excused only
  // at 200, so an unexpected status still shows as a difference.
  if (apache != "(unset)") return false;
  return (name == "REDIRECT_STATUS" && ours == "200") ||
         (name == "REDIRECT_URL" && ours != "(unset)");
}

// The names of the REDIRECT_ variables ours printed, less the bridge's fixed ones that Apache's
// list lacks.
std::string RedirectNames(const std::string& apache, const std::string& ours) {
  // With "REDIRECT_FOO" from Apache and "REDIRECT_FOO REDIRECT_STATUS REDIRECT_URL" from ours, the
  // result is "REDIRECT_FOO". The probe sorts its names, so the kept ones can be compared with
  // Apache's list as plain text.
  std::string kept;
  std::istringstream words(ours);
  for (std::string word; words >> word;) {
    const bool fixed = word == "REDIRECT_STATUS" || word == "REDIRECT_URL";
    // The added spaces make the search match whole names, not a part of a longer one.
    if (fixed && (" " + apache + " ").find(" " + word + " ") == std::string::npos) continue;
    kept += (kept.empty() ? "" : " ") + word;
  }
  return kept;
}

// What differs between the two answers: "status", "script ran", a variable's name, ...
std::vector<std::string> Differences(const TOutcome& apache, const TOutcome& ours,
                                     const TCase& row) {
  // These texts are the vocabulary of a row's Differs, which must spell them the same way.
  std::vector<std::string> differ;
  if (apache.Status != ours.Status) differ.push_back("status");
  if (apache.Ran != ours.Ran) differ.push_back("script ran");
  if (apache.User != ours.User) differ.push_back("user");
  if (apache.Challenge != ours.Challenge) differ.push_back("WWW-Authenticate");
  if (apache.Location != ours.Location) differ.push_back("Location");
  // Body is empty when the script ran. If both answer 200 but only one runs the script, a nonempty
  // static body on the other side gives "body" besides "script ran", and a kDiffers row must list
  // both.
  if (apache.Status == 200 && ours.Status == 200 && apache.Body != ours.Body)
    differ.push_back("body");
  // With only one side run there are no two sets of variables to compare, and "script ran" already
  // reports it.
  if (apache.Ran && ours.Ran)
    for (const std::string& name : Words(row.Compared)) {
      const std::string a = SeenOf(apache, name), o = SeenOf(ours, name);
      if (a == o || FixedBridgeVariable(name, a, o)) continue;
      if (name == "REDIRECTS" && a == RedirectNames(a, o)) continue;
      differ.push_back(name);
    }
  for (const std::string& name : Words(row.Fields))
    if (apache.Fields.at(name) != ours.Fields.at(name)) differ.push_back(name);
  return differ;
}

// Two decimals: 1.234 gives "1.23 s".
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

std::string Describe(const TOutcome& outcome, const TCase& row) {
  // Without an answer the remaining parts say nothing, so the time waited is given instead.
  if (outcome.Status == 0)
    return "no answer (connection closed, or nothing within " + Seconds(outcome.Seconds) + ")";
  std::string text = std::to_string(outcome.Status);
  if (outcome.Ran) {
    text += ", script ran";
    if (!outcome.User.empty()) text += " for " + outcome.User;
    for (const std::string& name : Words(row.Compared)) {
      const std::string value = SeenOf(outcome, name);
      if (value != "(unset)") text += ", " + name + "=" + value;
    }
  } else if (!outcome.Body.empty()) {
    // Cut first, then stripped: the newline that MakeEntry puts at the end of a static file is
    // removed only if it falls within the first 60 bytes.
    std::string body = outcome.Body.substr(0, 60);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    text += ", body \"" + body + "\"";
  }
  for (const auto& [name, value] : outcome.Fields) text += ", " + name + ": " + value;
  if (!outcome.Challenge.empty()) text += ", WWW-Authenticate: " + outcome.Challenge;
  if (!outcome.Location.empty()) text += ", Location: " + outcome.Location;
  if (outcome.Seconds > kQuickly) text += ", after " + Seconds(outcome.Seconds);
  return text;
}

std::string Shortened(const std::string& target) {
  // Targets of up to 80 bytes stay whole; one of 300 bytes becomes its first 60 followed by "...
  // (300 bytes)".
  if (target.size() <= 80) return target;
  return target.substr(0, 60) + "... (" + std::to_string(target.size()) + " bytes)";
}

// "GET /admin/probe.php from 127.0.0.2 as alice:..." and the folder's .htaccess.
std::string RequestLine(const TCase& row) {
  std::string text = row.Method + " " + Shortened(row.Target) + " from " + row.From;
  if (!row.Credentials.empty()) text += " as " + row.Credentials;
  for (const std::string& header : row.Headers) text += " with \"" + header + "\"";
  return text;
}

// The .htaccess appears as the row wrote it, with the password mark still in place. The closing
// newline lets Check append the two answers.
std::string RowText(const TCase& row) {
  std::string text = RequestLine(row) + "\n  " + row.Folder + "/.htaccess:";
  if (row.HtAccess.empty()) return text + " (none)\n";
  std::istringstream lines(row.HtAccess);
  for (std::string line; std::getline(lines, line);) text += "\n    | " + line;
  return text + "\n";
}

// ---- The tree ----------------------------------------------------------------------------

bool EndsWithPhp(const std::string& name) {
  // The size is unsigned, so size() - 4 would wrap around for a shorter name. Case is ignored:
  // "A.PHP" gets the probe too.
  if (name.size() < 4) return false;
  std::string end = name.substr(name.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return end == ".php";
}

// The file at URL path `path` below `tree` (a folder for a path ending in '/'): the probe for a
// .php name, a line naming it otherwise. A file made before (for another row) stays.
void MakeEntry(const fs::path& tree, const std::string& path) {
  // The leading '/' has to go: joining a path with an absolute one would discard `tree` and write
  // outside it.
  const fs::path file = tree / path.substr(1);
  if (path.back() == '/') {
    fs::create_directories(file);
    return;
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  // The length is tested first, because exists() can itself throw for a name the file system
  // refuses. A row may still request such a name; it just gets no file.
  if (name.size() > 255 || fs::exists(file)) return;  // longer than any file name may be
  fs::create_directories(file.parent_path());
  WriteFile(file, EndsWithPhp(name) ? kProbe : "a static file: " + path + "\n");
}

// The password file, one user in each of htpasswd's formats.
void MakePasswords(const fs::path& file) {
  // The -c option creates the file anew, so only the first call may carry it; on a later call it
  // would drop the users already written.
  bool first = true;
  for (const auto& [user, format] : kUsers) {
    const std::string command = std::string("htpasswd -b ") + (first ? "-c " : "") + format + " '" +
                                file.string() + "' " + user + " " + kPassword;
    const TCommandResult made = RunCommand(command);
    if (made.status != 0)
      throw std::runtime_error(
          "htpasswd (Debian's apache2-utils, listed in scripts/packages.txt) could not write the "
          "password file: " +
          made.output);
    first = false;
  }
}

// Each row's folder with its .htaccess, and the files it needs.
void MakeTree(const fs::path& tree, const fs::path& passwords, const TTables& tables) {
  std::map<std::string, std::string> htaccess;  // by folder
  for (const auto* table : tables) {
    for (const TCase& row : *table) {
      // emplace keeps the first text for a folder. Rows may repeat it, but a different one throws,
      // since a folder holds a single .htaccess for all its rows.
      const auto [known, added] = htaccess.emplace(row.Folder, row.HtAccess);
      if (!added && known->second != row.HtAccess)
        throw std::runtime_error("two rows give " + row.Folder + " another .htaccess");
    }
  }
  for (const auto& [folder, text] : htaccess) {
    fs::create_directories(tree / folder);
    if (text.empty()) continue;
    std::string content = text;
    // Only the first mark in a text is replaced.
    if (const auto mark = content.find(kPasswordsMark); mark != std::string::npos)
      content.replace(mark, std::string(kPasswordsMark).size(), passwords.string());
    WriteFile(tree / folder / ".htaccess", content);
  }
  // Has to be complete before the last loop: one row that names files turns off the making of
  // targets for its whole folder, in every table. That is how a row can request a file that does
  // not exist.
  std::set<std::string> listed;  // folders whose files rows name
  for (const auto* table : tables) {
    for (const TCase& row : *table) {
      for (const std::string& file : row.Files) MakeEntry(tree, "/" + row.Folder + "/" + file);
      if (!row.Files.empty()) listed.insert(row.Folder);
    }
  }
  for (const auto* table : tables) {
    for (const TCase& row : *table) {
      if (listed.count(row.Folder) > 0) continue;
      // "/a/?x=1" gives "/a/" and so "/a/index.php"; "/a/b.php?x=1" gives "/a/b.php". Escapes such
      // as %20 are not decoded here. The target needs a path before its query, as back() is
      // undefined on an empty string.
      const std::string path = row.Target.substr(0, row.Target.find('?'));
      MakeEntry(tree, path.back() == '/' ? path + "index.php" : path);
    }
  }
}

// The steady clock keeps the measurement free of changes to the system time. It covers the whole
// call of `fetch`, not the reading of the answer in OutcomeOf.
template <typename F>
TOutcome Timed(F&& fetch, const std::string& self, const TCase& row) {
  const auto start = std::chrono::steady_clock::now();
  const TCurlAnswer answer = fetch();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return OutcomeOf(answer, seconds, self, row);
}

// Has no slash at the end; OutcomeOf relies on that when it looks at the character after this
// prefix.
std::string Self(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

uint16_t StartTarvoServe(TServerProcess& process, const fs::path& root, const fs::path& log) {
  std::error_code ignored;
  // A restart uses the same log path, and an address left from the run before could be taken for
  // the new port. A failed removal is ignored.
  fs::remove(log, ignored);
  process.Start({TARVO_SERVE, root.string(), "0", "--php"}, log,
                {"TARVO_DENY", "TARVO_FRONTCONTROLLER", "TARVO_KEEPALIVE", "TARVO_PHP_INI"});
  const std::string marker = "http://127.0.0.1:";
  std::string output;
  // Waits up to 20 seconds, looking every 20 ms, and ends early when the process is gone. The
  // result is not used: the output is judged below.
  tarvo::test::Eventually(
      [&] {
        output = process.Output();
        return output.find(marker) != std::string::npos || !process.Running();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  const auto at = output.find(marker);
  // Output that holds an address but also says "did not start" counts as a failure. The process is
  // stopped before the throw, so the caller has nothing to end.
  if (at == std::string::npos || output.find("did not start") != std::string::npos) {
    process.Stop();
    throw std::runtime_error("tarvo-serve did not start:\n" + output);
  }
  return static_cast<uint16_t>(std::atoi(output.c_str() + at + marker.size()));
}

// The iterator does not visit `top` itself, so that is set first; without its search permission
// nothing below could be reached. Symbolic links are skipped because permissions() would change
// what they point to.
void OpenToEveryone(const fs::path& top) {
  fs::permissions(top, fs::perms(0755));
  for (const auto& entry : fs::recursive_directory_iterator(top))
    if (!entry.is_symlink())
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
}

// OpenToEveryone changes only what exists, so it follows the last file written. The password file
// lies beside the document root, not in it, so no URL path maps to it.
TReferenceServers::TReferenceServers(const TTables& tables) {
  const fs::path& top = temp_.Path();
  for (const char* folder : {"tree", "apache", "ours", "curl"}) fs::create_directory(top / folder);
  MakePasswords(top / "passwords");
  MakeTree(top / "tree", top / "passwords", tables);
  OpenToEveryone(top);
  apache_ = std::make_unique<TApacheServer>(top / "tree", top / "apache");
  apache_->Start();
  StartOurs();
}

// Also called by Check after ours has ended. The port may then be another, so oursPort_ must be
// read afresh for each request.
void TReferenceServers::StartOurs() {
  oursPort_ = StartTarvoServe(ours_, temp_.Path() / "tree", temp_.Path() / "ours" / "serve.log");
}

std::string TReferenceServers::Check(const TCase& row) {
  const TFetch fetch{.Method = row.Method,
                     .Target = row.Target,
                     .From = row.From,
                     .Credentials = row.Credentials,
                     .Headers = row.Headers};
  // Both requests use this folder, so Apache's answer is turned into an outcome before curl runs
  // for ours.
  const fs::path scratch = temp_.Path() / "curl";
  const TOutcome apache =
      Timed([&] { return Fetch(scratch, apache_->Port(), fetch); }, Self(apache_->Port()), row);
  const TOutcome ours =
      Timed([&] { return Fetch(scratch, oursPort_, fetch); }, Self(oursPort_), row);
  const std::vector<std::string> differ = Differences(apache, ours, row);
  std::string differText;
  for (const std::string& what : differ) differText += (differText.empty() ? "" : ", ") + what;
  const std::string answers =
      "  Apache: " + Describe(apache, row) + "\n  ours:   " + Describe(ours, row) + "\n";
  // The verdict goes into the line printed for each row; the demand is used only when the row
  // fails.
  bool met = false;
  std::string verdict, demand;
  switch (row.Expect) {
    case TExpect::kSame:
      met = differ.empty();
      verdict = met ? "same" : "DIFFERS";
      demand = "differ in: " + differText;
      break;
    case TExpect::kFailsClosed:
      // The differences play no part here: even where Apache also answers 403, ours passes on its
      // own status and on the script not having run.
      met = ours.Status == 403 && !ours.Ran;
      verdict = met ? "waived" : "NOT 403";
      demand = "ours must answer 403 (" + row.Why + ")";
      break;
    case TExpect::kSameOr500:
      // A 500 is accepted only if the script did not run; a 500 from both servers with no other
      // difference is reported as "same".
      met = differ.empty() || (ours.Status == 500 && !ours.Ran);
      verdict = !met ? "FAILS" : differ.empty() ? "same" : "500";
      demand = "ours must answer as Apache does, or 500 (" + row.Why + ")";
      break;
    case TExpect::kDiffers:
      // With Differs "status, Location", a difference in status alone passes, while status and
      // body fail. all_of is true for an empty list, so equal answers pass too, unless
      // OursLocation asks for a Location ours did not give.
      met = std::all_of(differ.begin(), differ.end(),
                        [&](const std::string& what) { return Names(row.Differs, what); }) &&
            (row.OursLocation.empty() || ours.Location == row.OursLocation);
      verdict = !met ? "DIFFERS" : differ.empty() ? "same" : "expected difference";
      demand = "may differ in " + row.Differs + " only (" + row.Why + ")" +
               (row.OursLocation.empty() ? "" : ", ours with Location: " + row.OursLocation) +
               "; differ in: " + differText;
      break;
  }
  // One line per row, so that a run records where ours stands beside Apache.
  std::cout << "[" << verdict << "] " << RequestLine(row) << " -> ours: " << Describe(ours, row);
  if (!differ.empty() || row.Expect != TExpect::kSame)
    std::cout << "; Apache: " << Describe(apache, row);
  std::cout << "\n";
  std::string failure = met ? "" : RowText(row) + answers + "  " + demand;
  // An ended server is a failure even if its answer met the row. Its output is read before the
  // restart removes the log. When StartOurs throws, the exception leaves Check.
  if (!ours_.Running()) {
    failure += "\ntarvo-serve ended after " + RequestLine(row) + ":\n" + ours_.Output();
    ours_.Stop();
    StartOurs();  // so that the rows after this one are still compared
  }
  return failure;
}

// Apache is not started again as ours is: without it there is no reference, so CheckAll gives up
// the table.
std::string TReferenceServers::ApacheEnded() {
  return apache_->Running() ? std::string() : apache_->Log();
}

// Both servers are stopped even if the first leaves something behind, and the two messages are
// joined.
std::string TReferenceServers::Stop() {
  std::string left;
  if (!ours_.Stop()) left += "tarvo-serve left processes running. ";
  if (!apache_->Stop()) left += "apache2 left processes running.";
  return left;
}

// The error is kept as text so that SetUp can report it in each test. It is cleared first because
// suites derived from this class share the static members.
void TReferenceSuite::StartServers(const TTables& tables) {
  try {
    setupError_.clear();
    servers_ = std::make_unique<TReferenceServers>(tables);
  } catch (const std::exception& e) {
    setupError_ = e.what();
  }
}

// servers_ is null after a failed start. The reset also destroys the temporary folder's owner and
// leaves the pointer empty for the next suite.
void TReferenceSuite::TearDownTestSuite() {
  if (servers_) {
    const std::string left = servers_->Stop();
    if (!left.empty()) ADD_FAILURE() << left;
  }
  servers_.reset();
}

// A fatal failure in SetUp makes GoogleTest skip the test's body, so CheckAll does not meet the
// null servers_ of a failed start.
void TReferenceSuite::SetUp() { ASSERT_TRUE(setupError_.empty()) << setupError_; }

// A failed row is recorded and the loop goes on. The ASSERT returns from this method only; code
// after the call in the test still runs.
void TReferenceSuite::CheckAll(const std::vector<TCase>& table) {
  for (const TCase& row : table) {
    const std::string failure = servers_->Check(row);
    if (!failure.empty()) ADD_FAILURE() << failure;
    const std::string apacheLog = servers_->ApacheEnded();
    ASSERT_TRUE(apacheLog.empty()) << "Apache ended after " << RequestLine(row) << ":\n"
                                   << apacheLog;
  }
}

}  // namespace tarvo::web::test
