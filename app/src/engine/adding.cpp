#include "engine/adding.h"

#include <cstdio>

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
    // Direction controls and zero-width characters would let a name show as something else.
    case 0x200B:  // zero width space
    case 0x200C:  // zero width non-joiner
    case 0x200D:  // zero width joiner
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0x2060:  // word joiner
    case 0xFEFF:  // zero width no-break space
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
             (cp >= 0x2066 && cp <= 0x2069);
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

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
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
  // Replaced characters become spaces, runs of white space become one space.
  std::string joined;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = decode_utf8(text, i);
    if (is_replaced(cp) || is_unicode_space(cp)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    if (cp == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD") {
      append_utf8(joined, cp);
    } else {
      joined.append(text.substr(start, i - start));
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

bool name_taken(std::span<const Job> jobs, std::string_view folder, std::string_view name) {
  for (const Job& j : jobs) {
    if (j.state != JobState::Failed && ascii_iequal(j.name, name) && same_path(j.folder, folder)) {
      return true;
    }
  }
  const auto dir = path_from_text(folder);
  if (!dir) return false;
  for (const auto& entry : list_folder(*dir).value_or(std::vector<std::string>{})) {
    if (ascii_iequal(stem_of(lossy_utf8(entry)), name)) return true;
  }
  return false;
}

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

  std::vector<std::pair<std::string, std::string>> headers;
  if (auto it = incoming.headers.find("referer");
      it != incoming.headers.end() && it->second.starts_with("http")) {
    headers.emplace_back("Referer", it->second);
  }
  if (auto it = incoming.headers.find("userAgent");
      it != incoming.headers.end() && !it->second.empty() && it->second.size() < 400) {
    headers.emplace_back("User-Agent", it->second);
  }

  size_t media = 0;
  for (const auto& item : incoming.items) media += is_media(item.kind) ? 1 : 0;
  const std::string page_site = site_host(incoming.page.url);

  uint64_t added = 0;
  size_t position = 0;
  for (IncomingItem& item : incoming.items) {
    ++position;
    if (!item.url.starts_with("http://") && !item.url.starts_with("https://")) continue;

    const std::string own_host = site_host(item.url);
    const auto item_url = parse_url(item.url);
    const std::string real_host =
        item_url && item_url->host() ? std::string(*item_url->host()) : "";
    Job job;
    job.how = "file";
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
    if (item.needs_app || job.ext == "mpd" || job.ext == "m3u8") job.how = "site";
    job.url = std::move(item.url);
    job.height = item.height;
    job.languages = std::move(item.languages);
    job.subtitles = std::move(item.subtitles);
    job.state = JobState::Waiting;
    job.parts.assign(kBarCells, 0.0f);
    job.headers = headers;
    // Cookies go with the link's real host, "www." included, as a browser sends them.
    job.cookies = cookies_for_host(incoming.cookies, real_host);

    // The duplicate check, the choice of the name and the append happen under one hold of the
    // lock, so two hand-overs at once can neither add one link twice nor give two jobs one name.
    auto jobs = engine.jobs.lock();
    const bool held = std::any_of(jobs->begin(), jobs->end(), [&](const Job& j) {
      return j.url == job.url && j.state < JobState::Done;
    });
    if (held) continue;
    job.name = base;
    if (name_taken(*jobs, job.folder, base)) {
      for (int k = 2; k <= 999; ++k) {
        std::string candidate = base + " (" + std::to_string(k) + ")";
        if (!name_taken(*jobs, job.folder, candidate)) {
          job.name = std::move(candidate);
          break;
        }
      }
    }
    job.id = engine.next_id.fetch_add(1);
    job.added = unix_now();
    jobs->push_back(std::move(job));
    ++added;
  }
  engine.changed = true;
  save_jobs(engine);
  start_waiting_jobs(engine);
  return added;
}

}  // namespace zuvant
