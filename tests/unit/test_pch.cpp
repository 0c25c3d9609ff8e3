// Builds the tests' precompiled header (test_pch.hpp).
