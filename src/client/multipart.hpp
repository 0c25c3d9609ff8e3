#pragma once
// A streaming reader of multipart/form-data bodies that keeps one field: the body is fed
// in pieces as it arrives and the wanted field's content comes out in pieces, so an
// upload never sits whole in memory. What the reader holds is bounded by the part-head
// limit plus the piece being fed.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tuv::client {

class MultipartReader {
 public:
  // The boundary parameter of a multipart/form-data Content-Type value (1 to 70
  // characters, quoted or not); an error for any other type.
  static Result<std::string> Boundary(std::string_view content_type);

  MultipartReader(std::string boundary, std::string field, size_t head_limit = 8192);

  // Takes the next piece of the body and appends what it carries of the wanted field to
  // out. Fails on a malformed body, a part head over the limit, or a second part of the
  // wanted field; the reader is then unusable.
  Result<void> Feed(std::string_view piece, std::string& out);

  bool done() const { return state_ == State::Epilogue; }  // the closing delimiter was read
  bool found() const { return found_; }                   // the field was present and complete
  // The file name the wanted part declared.
  const std::string& filename() const { return filename_; }

 private:
  enum class State { Preamble, AfterDelimiter, Head, Body, Epilogue, Failed };
  Result<void> Step(std::string& out, bool& progressed);
  Result<void> Head(std::string_view head);

  std::string delimiter_;  // CR LF "--" boundary
  std::string field_;
  size_t head_limit_;
  std::string buf_;  // bytes not yet consumed
  State state_ = State::Preamble;
  bool in_field_ = false;
  bool found_ = false;
  std::string filename_;
};

}  // namespace tuv::client
