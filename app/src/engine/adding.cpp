#include "engine/adding.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/control.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "util/text.h"
#include "util/url.h"

namespace zuvant {

namespace {

bool is_replaced(char32_t cp) {
  switch (cp) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

bool is_reserved_device(std::string_view stem_upper) {
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto n : kNames) {
    if (stem_upper == n) return true;
  }
  return stem_upper.size() == 4 &&
         (stem_upper.starts_with("COM") || stem_upper.starts_with("LPT")) && stem_upper[3] >= '0' &&
         stem_upper[3] <= '9';
}

// A file's stem: its name up to the last dot; the whole name when it has none or only a
// leading one.
std::string_view stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string join_folder(std::string_view base, std::string_view part) {
  std::string out(base);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += part;
  return out;
}

bool is_separator_after_number(char32_t cp) {
  return cp == ' ' || cp == '.' || cp == ')' || cp == ':' || cp == '-' || cp == 0x2013;
}

bool is_media(std::string_view kind) {
  return kind == "video" || kind == "audio";
}

}  // namespace

std::string clean_file_name(std::string_view text) {
  // The code points, each with the offset of the bytes it came from.
  std::vector<char32_t> cps;
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    cps.push_back(decode_utf8(text, i));
  }
  starts.push_back(text.size());
  // Direction controls and characters that show nothing would let a name look like another.
  const std::vector<bool> hidden = hidden_code_points(cps);
  // Replaced characters become spaces, runs of white space become one space.
  std::string joined;
  bool pending_space = false;
  for (size_t k = 0; k < cps.size(); ++k) {
    const char32_t cp = cps[k];
    const size_t start = starts[k], end = starts[k + 1];
    if (is_replaced(cp) || hidden[k] || is_unicode_space(cp)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    if (cp == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD") {
      append_utf8(joined, cp);
    } else {
      joined.append(text.substr(start, end - start));
    }
  }
  // Dots and spaces go at both ends.
  std::string_view t = joined;
  while (!t.empty() && (t.front() == '.' || t.front() == ' ')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  // At most 120 characters and 200 bytes, cut at a character boundary.
  size_t end = 0, count = 0;
  while (end < t.size() && count < 120) {
    size_t next = end;
    decode_utf8(t, next);
    if (next > 200) break;
    end = next;
    ++count;
  }
  t = t.substr(0, end);
  const std::string_view stem = t.substr(0, t.find('.'));
  if (t.empty() || is_reserved_device(ascii_upper(stem))) {
    return std::string(trim_unicode_space("Download " + std::string(t)));
  }
  return std::string(t);
}

namespace {

// The stems of a folder's entries in ASCII lower case; none when it cannot be listed.
std::unordered_set<std::string> folder_stems(std::string_view folder) {
  std::unordered_set<std::string> stems;
  const auto dir = path_from_text(folder);
  if (!dir) return stems;
  for (const auto& entry : list_folder(*dir).value_or(std::vector<std::string>{})) {
    stems.insert(ascii_lower(stem_of(lossy_utf8(entry))));
  }
  return stems;
}

// Folder key: the stems of its entries, as a hand-over listed them before it chose names.
using FolderStems = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Rounds of resolving, outside the jobs lock, the folders that other callers bring into the
// list while a hand-over is added; the last round resolves under the lock.
constexpr int kFolderRounds = 4;

// What one hand-over asks of the job list for each item (is the link held, is a name taken),
// answered in constant time: the list is indexed once, and the hand-over's own jobs are added
// as they come. Another caller's change to the list (a job added or removed meanwhile) makes
// the next look index the list again. Used under the jobs lock only; the jobs are read again on
// every hit, so their states are always the present ones. Folders are told apart by what they
// are on the disk (`keys`), and the disk is what the hand-over listed beforehand: both are
// looked up outside the lock.
class HandOverIndex {
 public:
  HandOverIndex(const FolderKeys& keys, const FolderStems& on_disk)
      : keys_(keys), on_disk_(on_disk) {}

  // Indexes the list when it changed; the folder texts of the list whose keys are not known yet
  // when some are (nothing is indexed then).
  std::vector<std::string> sync(const std::vector<Job>& jobs, uint64_t next_id) {
    if (built_ && jobs.size() == indexed_ && next_id == next_id_) return {};
    built_ = false;
    std::vector<std::string> unknown;
    for (const Job& j : jobs) {
      if (!keys_.find(j.folder)) unknown.push_back(j.folder);
    }
    if (!unknown.empty()) return unknown;
    built_ = true;
    by_url_.clear();
    by_name_.clear();
    next_number_.clear();
    for (size_t i = 0; i < jobs.size(); ++i) index(jobs, i);
    indexed_ = jobs.size();
    next_id_ = next_id;
    return {};
  }

  // After the hand-over appended its own job.
  void appended(const std::vector<Job>& jobs, uint64_t next_id) {
    index(jobs, jobs.size() - 1);
    indexed_ = jobs.size();
    next_id_ = next_id;
  }

  // Whether an unfinished job holds the link.
  bool held(const std::vector<Job>& jobs, const std::string& url) const {
    const auto it = by_url_.find(url);
    if (it == by_url_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](size_t i) {
      return jobs[i].url == url && jobs[i].state < JobState::Done;
    });
  }

  // The base name when it is free in the folder, else the first free "base (k)" from k = 2 on.
  std::string choose(const std::vector<Job>& jobs, const std::string& folder,
                     const std::string& base) {
    const std::string& key = key_of(folder);
    if (!taken(jobs, key, base)) return base;
    // Names are only added while the index stands, so the first free number only grows.
    uint64_t& next = next_number_.try_emplace(key + '\0' + ascii_lower(base), 2).first->second;
    for (;; ++next) {
      std::string candidate = base + " (" + std::to_string(next) + ")";
      if (!taken(jobs, key, candidate)) {
        ++next;
        return candidate;
      }
    }
  }

 private:
  // The key of a folder of the list or of the hand-over: sync and the hand-over's own look-up
  // made sure that it is known.
  const std::string& key_of(const std::string& folder) const { return *keys_.find(folder); }

  void index(const std::vector<Job>& jobs, size_t i) {
    by_url_[jobs[i].url].push_back(i);
    by_name_[key_of(jobs[i].folder) + '\0' + ascii_lower(jobs[i].name)].push_back(i);
  }

  bool taken(const std::vector<Job>& jobs, const std::string& key, const std::string& name) {
    const std::string lower = ascii_lower(name);
    if (const auto it = by_name_.find(key + '\0' + lower); it != by_name_.end()) {
      for (size_t i : it->second) {
        const Job& j = jobs[i];
        // Every job of the list holds its name, failed ones too: a failed job may be resumed
        // and write to its file again.
        if (ascii_iequal(j.name, name) && key_of(j.folder) == key) return true;
      }
    }
    const auto stems = on_disk_.find(key);
    return stems != on_disk_.end() && stems->second.contains(lower);
  }

  size_t indexed_ = 0;
  uint64_t next_id_ = 0;
  bool built_ = false;
  std::unordered_map<std::string, std::vector<size_t>> by_url_;
  // Folder key, a NUL and the name in ASCII lower case.
  std::unordered_map<std::string, std::vector<size_t>> by_name_;
  const FolderKeys& keys_;
  const FolderStems& on_disk_;
  // Folder key, a NUL and the base name in lower case: the number to try first.
  std::unordered_map<std::string, uint64_t> next_number_;
};

}  // namespace

std::string site_host(std::string_view link) {
  const auto url = parse_url(link);
  if (!url || !url->host()) return {};
  std::string_view host = *url->host();
  while (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

std::vector<Cookie> cookies_for_host(std::span<const Cookie> cookies, std::string_view host) {
  std::vector<Cookie> out;
  for (const Cookie& c : cookies) {
    std::string_view d = c.domain;
    while (d.starts_with('.')) d.remove_prefix(1);
    if (d.empty()) continue;
    const bool parent_domain =
        host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
    if (host == d || (!c.host_only && parent_domain)) out.push_back(c);
  }
  return out;
}

std::string job_extension(std::string_view offered) {
  while (offered.starts_with('.')) offered.remove_prefix(1);
  std::string ext = ascii_lower(offered);
  if (ext.size() > 8) return "bin";
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "bin";
  }
  return ext;
}

std::string strip_track_number(std::string_view title) {
  const std::string_view t = trim_unicode_space_start(title);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits < 1 || digits > 3 || digits == t.size()) return std::string(title);
  std::string_view rest = t.substr(digits);
  bool removed = false;
  while (!rest.empty()) {
    size_t next = 0;
    if (!is_separator_after_number(decode_utf8(rest, next))) break;
    rest.remove_prefix(next);
    removed = true;
  }
  if (!removed || rest.empty()) return std::string(title);
  return std::string(rest);
}

uint64_t add_incoming(Engine& engine, Incoming incoming) {
  const std::string download_folder = engine.settings.lock()->folder;
  const std::string group =
      clean_file_name(incoming.page.title.empty() ? "Downloads" : incoming.page.title);

  // One block of headers for all the jobs of the hand-over, and one block of cookies for those of
  // one host: a long hand-over holds them once, not once per job.
  HeaderList header_list;
  if (auto it = incoming.headers.find("referer");
      it != incoming.headers.end() && it->second.starts_with("http")) {
    header_list.emplace_back("Referer", it->second);
  }
  if (auto it = incoming.headers.find("userAgent");
      it != incoming.headers.end() && !it->second.empty() && it->second.size() < 400) {
    header_list.emplace_back("User-Agent", it->second);
  }
  const SharedValue<HeaderList> headers(std::move(header_list));
  std::unordered_map<std::string, SharedValue<std::vector<Cookie>>> cookies_by_host;

  size_t media = 0;
  for (const auto& item : incoming.items) media += is_media(item.kind) ? 1 : 0;
  const std::string page_site = site_host(incoming.page.url);

  // The jobs of the hand-over, each with the name it would like; names are chosen below.
  std::vector<std::pair<Job, std::string>> offered;
  size_t position = 0;
  for (IncomingItem& item : incoming.items) {
    ++position;
    if (!item.url.starts_with("http://") && !item.url.starts_with("https://")) continue;

    const std::string own_host = site_host(item.url);
    const auto item_url = parse_url(item.url);
    const std::string real_host =
        item_url && item_url->host() ? std::string(*item_url->host()) : "";
    Job job;
    job.set_way(JobWay::PlainFile);
    job.kind = item.kind.empty() ? "file" : item.kind;
    job.title = item.title.empty() ? "Download" : item.title;
    job.group = group;
    job.site = page_site.empty() ? own_host : page_site;
    job.folder =
        join_folder(download_folder, item.folder.empty() ? group : clean_file_name(item.folder));
    std::string base;
    if (!item.name.empty()) {
      base = clean_file_name(item.name);
    } else if (media >= 2 && is_media(item.kind)) {
      char number[24];
      std::snprintf(number, sizeof number, "%02zu", position);
      base = clean_file_name(std::string(number) + " " + strip_track_number(job.title));
    } else {
      base = clean_file_name(job.title);
    }
    job.ext = job_extension(item.ext);
    if (item.needs_app || job.ext == "mpd" || job.ext == "m3u8") job.set_way(JobWay::Site);
    job.url = std::move(item.url);
    job.height = item.height;
    job.languages = std::move(item.languages);
    job.subtitles = std::move(item.subtitles);
    job.state = JobState::Waiting;
    job.parts.assign(kBarCells, 0.0f);
    job.headers = headers;
    // Cookies go with the link's real host, "www." included, as a browser sends them.
    auto cookies = cookies_by_host.find(real_host);
    if (cookies == cookies_by_host.end()) {
      cookies =
          cookies_by_host.emplace(real_host, cookies_for_host(incoming.cookies, real_host)).first;
    }
    job.cookies = cookies->second;
    offered.emplace_back(std::move(job), std::move(base));
  }

  // What each folder is on the disk, the hand-over's and the list's, each folder text resolved
  // once; and each folder listed once. Both happen before the jobs lock is taken: a slow folder
  // keeps no progress report or command waiting. The lock-held part below checks the list, which
  // holds whatever other callers added meanwhile.
  FolderKeys keys;
  if (!offered.empty()) {
    std::vector<std::string> folders;
    for (const auto& [job, base] : offered) folders.push_back(job.folder);
    {
      auto jobs = engine.jobs.lock();
      std::unordered_set<std::string_view> seen;
      for (const Job& j : *jobs) {
        if (seen.insert(j.folder).second) folders.push_back(j.folder);
      }
    }
    keys.learn(folders);
  }
  FolderStems on_disk;
  for (const auto& [job, base] : offered) {
    const std::string& key = *keys.find(job.folder);
    if (!on_disk.contains(key)) on_disk.emplace(key, folder_stems(job.folder));
  }

  HandOverIndex index(keys, on_disk);
  uint64_t added = 0;
  if (!offered.empty()) {
    // Room for the whole hand-over at once, so that a long one does not leave the list's
    // outgrown copies behind.
    auto jobs = engine.jobs.lock();
    if (jobs->capacity() < jobs->size() + offered.size()) {
      jobs->reserve(std::max(jobs->size() + offered.size(), jobs->capacity() * 2));
    }
  }
  for (auto& [job, base] : offered) {
    // The duplicate check, the choice of the name and the append happen under one hold of the
    // lock, so two hand-overs at once can neither add one link twice nor give two jobs one name.
    // Two unfinished jobs never share a name in a folder, and so never a partial file: past
    // the numbers in use, the next free one is taken. Folders that other callers brought into
    // the list meanwhile are resolved outside the lock first (under it only when they keep
    // coming).
    for (int round = 1;; ++round) {
      std::vector<std::string> unknown;
      {
        auto jobs = engine.jobs.lock();
        unknown = index.sync(*jobs, engine.next_id.load());
        if (!unknown.empty() && round == kFolderRounds) {
          keys.learn(unknown);
          unknown = index.sync(*jobs, engine.next_id.load());
        }
        if (unknown.empty()) {
          if (!index.held(*jobs, job.url)) {
            job.name = index.choose(*jobs, job.folder, base);
            job.id = take_job_id(engine, *jobs);
            job.added = unix_now();
            jobs->push_back(std::move(job));
            index.appended(*jobs, engine.next_id.load());
            ++added;
          }
          break;
        }
      }
      keys.learn(unknown);
    }
  }
  engine.changed = true;
  save_jobs(engine);
  start_waiting_jobs(engine);
  return added;
}

}  // namespace zuvant
