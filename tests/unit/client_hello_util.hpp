#pragma once
// A TLS ClientHello record built by hand (record header included), for the tests that
// read server names.

#include <string>

namespace tuv::test_util {

// With the server name (none when empty) and a padding extension of `padding` bytes.
inline std::string HelloRecord(const std::string& name, size_t padding) {
  std::string ext;
  auto put16 = [](std::string& b, size_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
  };
  if (!name.empty()) {
    std::string list;
    list.push_back(0);
    put16(list, name.size());
    list += name;
    std::string sni;
    put16(sni, list.size());
    sni += list;
    put16(ext, 0);
    put16(ext, sni.size());
    ext += sni;
  }
  put16(ext, 21);  // padding extension
  put16(ext, padding);
  ext += std::string(padding, '\0');
  std::string body = "\x03\x03" + std::string(32, '\xab') + std::string("\0", 1);
  put16(body, 2);
  body += "\x13\x01";
  body += std::string("\x01\x00", 2);
  put16(body, ext.size());
  body += ext;
  std::string msg = "\x01";
  msg.push_back(static_cast<char>(body.size() >> 16));
  put16(msg, body.size() & 0xffff);
  msg += body;
  std::string rec = "\x16\x03\x01";
  put16(rec, msg.size());
  return rec + msg;
}

}  // namespace tuv::test_util
