// The main of every portable test program on Windows: the event loop on its hidden message
// window installed, then the tests (or the child mode the command line asks for).
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <memory>
#include <string>

#include "TestMain.h"
#include "core/EventLoopWin32.h"
#include "core/Utf16.h"

int main(int argc, char** argv) {
    // What a test program (or its child mode) writes are bytes, as on the other platforms: no
    // CR before each LF.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    exam::test::detail::setProgramPath(exam::utf16ToUtf8(path));
    const std::unique_ptr<exam::EventLoop> loop = exam::makeWin32EventLoop();
    return exam::test::detail::runOnLoop(*loop, argc, argv);
}
