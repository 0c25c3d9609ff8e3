#include "client/multipart.hpp"

#include <optional>
#include <vector>

#include "base/utils.hpp"

namespace tuv::client {
namespace {

// Splits "a; b=c; d=\"e;f\"" at the semicolons outside quotes.
std::vector<std::string_view> split_params(std::string_view s) {
  std::vector<std::string_view> out;
  bool quoted = false, escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // The character after a backslash inside quotes is passed over, so an escaped quote does not
    // end the quoted text and expose a later semicolon.
    if (escaped) {
      escaped = false;
    } else if (quoted && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(TrimSpace(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The tail is pushed even when empty, so callers may read params[0] unchecked.
  out.push_back(TrimSpace(s.substr(start)));
  return out;
}

// A parameter value, unquoted; nullopt for an unterminated quote.
std::optional<std::string> param_value(std::string_view v) {
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (c == '"') {
      // Text after the closing quote makes the value malformed: "abc"x gives nullopt, not abc.
      if (i + 1 != v.size()) return std::nullopt;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Finds parameter `name` among params[1..]; nullopt when absent or malformed.
std::optional<std::string> find_param(const std::vector<std::string_view>& params, std::string_view name) {
  // Entry 0 is the value itself, such as form-data, so the search starts after it. The first entry
  // with a matching name decides, even when its value is malformed.
  for (size_t i = 1; i < params.size(); i++) {
    auto eq = params[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (EqualFold(TrimSpace(params[i].substr(0, eq)), name)) return param_value(TrimSpace(params[i].substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> MultipartReader::Boundary(std::string_view content_type) {
  auto params = split_params(content_type);
  if (!EqualFold(params[0], "multipart/form-data")) return fail("the body is not multipart/form-data");
  auto b = find_param(params, "boundary");
  if (!b || b->empty() || b->size() > 70) return fail("the multipart boundary is missing or invalid");
  for (char c : *b)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      return fail("the multipart boundary is missing or invalid");
  return *b;
}

MultipartReader::MultipartReader(std::string boundary, std::string field, size_t head_limit)
    : delimiter_("\r\n--" + boundary), field_(std::move(field)), head_limit_(head_limit), buf_("\r\n") {}
// (the leading CR LF lets a body that opens with its first delimiter match it)

Result<void> MultipartReader::Feed(std::string_view piece, std::string& out) {
  if (state_ == State::Failed) return fail("malformed multipart body");
  if (state_ == State::Epilogue) return ok();
  buf_.append(piece);
  for (;;) {
    bool progressed = false;
    auto st = Step(out, progressed);
    if (!st) {
      state_ = State::Failed;
      buf_.clear();
      return st;
    }
    if (!progressed) return ok();
  }
}

Result<void> MultipartReader::Step(std::string& out, bool& progressed) {
  switch (state_) {
    case State::Preamble: {
      auto pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        // a preamble is discarded; keep what could be the start of the delimiter
        if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
        return ok();
      }
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::AfterDelimiter;
      progressed = true;
      return ok();
    }
    case State::AfterDelimiter: {
      size_t i = 0;
      while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) i++;
      buf_.erase(0, i);
      if (buf_.size() < 2) return ok();
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::Epilogue;
        buf_.clear();
        return ok();
      }
      if (buf_.compare(0, 2, "\r\n") != 0) return fail("malformed multipart delimiter");
      buf_.erase(0, 2);
      state_ = State::Head;
      progressed = true;
      return ok();
    }
    case State::Head: {
      size_t end = 0, skip = 0;
      if (buf_.size() >= 2 && buf_.compare(0, 2, "\r\n") == 0) {
        skip = 2;  // a part without head lines
      } else {
        auto pos = buf_.find("\r\n\r\n");
        if (pos == std::string::npos) {
          // the blank line may still begin inside the limit with its last three bytes
          // held here: only more than that is a head too long, however the body is cut
          if (buf_.size() > head_limit_ + 3) return fail("multipart part head too long");
          return ok();
        }
        end = pos;
        skip = pos + 4;
      }
      if (end > head_limit_) return fail("multipart part head too long");
      if (auto st = Head(std::string_view(buf_).substr(0, end)); !st) return st;
      buf_.erase(0, skip);
      state_ = State::Body;
      progressed = true;
      return ok();
    }
    case State::Body: {
      auto pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        const size_t keep = delimiter_.size() - 1;
        if (buf_.size() > keep) {
          if (in_field_) out.append(buf_, 0, buf_.size() - keep);
          buf_.erase(0, buf_.size() - keep);
        }
        return ok();
      }
      if (in_field_) {
        out.append(buf_, 0, pos);
        in_field_ = false;
        found_ = true;
      }
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::AfterDelimiter;
      progressed = true;
      return ok();
    }
    case State::Epilogue:
      buf_.clear();
      return ok();
    case State::Failed:
      break;
  }
  return fail("malformed multipart body");
}

Result<void> MultipartReader::Head(std::string_view head) {
  bool named = false;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("malformed multipart part head");
    if (!EqualFold(TrimSpace(line.substr(0, colon)), "content-disposition")) continue;
    auto params = split_params(line.substr(colon + 1));
    if (!EqualFold(params[0], "form-data")) continue;
    auto name = find_param(params, "name");
    if (!name || *name != field_) continue;
    named = true;
    if (auto fn = find_param(params, "filename")) filename_ = *fn;
  }
  if (named) {
    if (found_ || in_field_) return fail("the form carries the field " + field_ + " twice");
    in_field_ = true;
  }
  return ok();
}

}  // namespace tuv::client
