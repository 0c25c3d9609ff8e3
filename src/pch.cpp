// Builds the precompiled header of src/pch.hpp; the other targets reuse it.
