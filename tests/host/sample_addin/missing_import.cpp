// missing_import.cpp: an add-in that imports a function from NoSuchHelper.dll,
// a DLL that exists nowhere, so that the Windows loader refuses it and the host
// must name the DLL.
extern "C" __declspec(dllimport) int NoSuchHelperValue();

extern "C" int xlAutoOpen() { return NoSuchHelperValue(); }
