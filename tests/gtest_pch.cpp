// The owner of the test programs' precompiled GoogleTest header (tests/CMakeLists.txt):
// it holds no tests of its own.
