// The unit tests' precompiled header: the sources' common headers and the test
// framework, compiled once with the tests' own flags (see tests/unit/CMakeLists.txt).
#pragma once

#include "pch.hpp"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
