// not_an_addin.cpp: a loadable module that exports no xlAutoOpen, so the host
// must refuse it as an add-in.
#ifdef _WIN32
#define PLAIN_EXPORT extern "C"
#else
#define PLAIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PLAIN_EXPORT int SomethingElse() { return 42; }
