// Loads the template's add-in (the path given) into the host's library and
// calls two of its functions: 0 when every answer is right and the host saw no
// fault (a leak included).
#include <iostream>
#include <string>

#include "host.h"

int main(int argc, char** argv) {
  using xllhost::Text;
  using xllhost::Value;
  if (argc != 2) {
    std::cerr << "usage: myaddin_host_test MyAddin.xll\n";
    return 2;
  }
  xllhost::Host host(xllhost::HostOptions{[](const std::string& notice) { std::cerr << notice << '\n'; }});
  std::string error;
  if (!host.load(argv[1], &error)) {
    std::cerr << error << '\n';
    return 2;
  }
  host.autoOpen();
  struct Case {
    const char* function;
    Value argument;
    Value expected;
  };
  // A thousand numeric texts: a thousand coercions, each with a temporary record,
  // more than scratch memory holds unless it is reset after each one.
  xllhost::Array texts{1000, 1, std::vector<Value>(1000, Value(Text(u"0.5")))};
  const Case cases[] = {
      {"Greet", Value(Text(u"host")), Value(Text(u"Hello, host!"))},
      {"SumNumbers", Value(Text(u"2.5")), Value(2.5)},
      {"SumNumbers", Value(texts), Value(500.0)},
  };
  int failures = 0;
  for (const Case& c : cases) {
    const Value got = host.call(c.function, {c.argument});
    if (got != c.expected) {
      std::cerr << c.function << ": unexpected result\n";
      ++failures;
    }
  }
  host.autoClose();
  host.unload();
  for (const xllhost::Fault& fault : host.faults()) {  // leaks are counted at unload
    std::cerr << fault.message << '\n';
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
