// A check of the Windows tool chain, run under Wine by run-smoke.sh: that a program built with
// cmake/mingw-w64.cmake links zlib, minizip, libjpeg, libpng and libdeflate statically and they
// work, and that the environment behaves as the computers of a Chinese exam room: ANSI code page
// 936, Chinese file and folder names through the W functions, conversions between code page 936
// and UTF-16, a window with a Chinese caption and a static control in a font that has the glyphs.
//
//   Win32Smoke.exe FOLDER
//
// FOLDER: an existing empty folder to work in. The program shows a window and then, from the
// window's timer, a message box; after each it prints "shown window" or "shown messagebox" and
// keeps its message loop (or the message box's modal loop) running until the driver has taken
// its screenshot and created FOLDER\window.done or FOLDER\messagebox.done. One line per check
// on standard output, in UTF-8: "ok ..." or "FAIL ..."; the exit status is the number of failed
// checks.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "unzip.h"
#include "zip.h"

// Needs ioapi.h, which unzip.h brings, before it.
#include "iowin32.h"

namespace {

int failures = 0;

std::string utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                        size, nullptr, nullptr);
    return out;
}

// Standard output is written as bytes: the C runtime's text conversions are not in the way.
void print(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

void check(bool ok, const std::string& what, const std::string& detail = "") {
    if (!ok) ++failures;
    print((ok ? "ok " : "FAIL ") + what + (detail.empty() ? "" : ": " + detail));
}

std::vector<unsigned char> pattern(std::size_t size) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>((i * 7) % 61);
    return data;
}

void checkZlib() {
    auto input = pattern(10000);
    uLongf packedSize = compressBound(input.size());
    std::vector<unsigned char> packed(packedSize);
    int rc = compress2(packed.data(), &packedSize, input.data(), input.size(), 8);
    std::vector<unsigned char> output(input.size());
    uLongf outputSize = output.size();
    if (rc == Z_OK) rc = uncompress(output.data(), &outputSize, packed.data(), packedSize);
    check(rc == Z_OK && output == input, "zlib " + std::string(zlibVersion()) + " round trip");
}

void checkLibdeflate() {
    auto input = pattern(10000);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(8);
    std::vector<unsigned char> packed(libdeflate_deflate_compress_bound(compressor, input.size()));
    std::size_t packedSize = libdeflate_deflate_compress(compressor, input.data(), input.size(),
                                                         packed.data(), packed.size());
    libdeflate_free_compressor(compressor);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::vector<unsigned char> output(input.size());
    std::size_t outputSize = 0;
    libdeflate_result rc = libdeflate_deflate_decompress(
        decompressor, packed.data(), packedSize, output.data(), output.size(), &outputSize);
    libdeflate_free_decompressor(decompressor);
    check(packedSize > 0 && rc == LIBDEFLATE_SUCCESS && output == input,
          "libdeflate " LIBDEFLATE_VERSION_STRING " round trip");
}

// Through minizip's Win32 file functions, which take UTF-16 names: an archive with a Chinese name.
void checkMinizip(const std::wstring& folder) {
    std::wstring path = folder + L"\\试卷.zip";
    zlib_filefunc64_def files;
    fill_win32_filefunc64W(&files);
    auto input = pattern(5000);
    zipFile zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
    bool ok = zip != nullptr;
    if (ok) {
        zip_fileinfo info{};
        ok = zipOpenNewFileInZip64(zip, "answer.txt", &info, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, 8, 0) == ZIP_OK &&
             zipWriteInFileInZip(zip, input.data(), static_cast<unsigned>(input.size())) ==
                 ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
        ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    }
    std::vector<unsigned char> output(input.size() + 1);
    int read = -1;
    if (ok) {
        unzFile unz = unzOpen2_64(path.c_str(), &files);
        ok = unz && unzLocateFile(unz, "answer.txt", 1) == UNZ_OK &&
             unzOpenCurrentFile(unz) == UNZ_OK;
        if (ok) {
            read = unzReadCurrentFile(unz, output.data(), static_cast<unsigned>(output.size()));
            unzCloseCurrentFile(unz);
        }
        if (unz) unzClose(unz);
    }
    output.resize(read > 0 ? read : 0);
    check(ok && output == input, "minizip archive with a Chinese name written and read back");
}

void checkLibjpeg() {
    const int width = 32, height = 16;
    std::vector<unsigned char> rgb(width * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 5);

    jpeg_compress_struct out{};
    jpeg_error_mgr errors{};
    out.err = jpeg_std_error(&errors);
    jpeg_create_compress(&out);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &buffer, &size);
    out.image_width = width;
    out.image_height = height;
    out.input_components = 3;
    out.in_color_space = JCS_RGB;
    jpeg_set_defaults(&out);
    jpeg_start_compress(&out, TRUE);
    while (out.next_scanline < out.image_height) {
        JSAMPROW row = &rgb[out.next_scanline * width * 3];
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);

    jpeg_decompress_struct in{};
    in.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, buffer, size);
    bool ok = jpeg_read_header(&in, TRUE) == JPEG_HEADER_OK;
    int lines = 0;
    if (ok) {
        jpeg_start_decompress(&in);
        std::vector<unsigned char> row(in.output_width * in.output_components);
        while (in.output_scanline < in.output_height) {
            JSAMPROW rows[1] = {row.data()};
            lines += jpeg_read_scanlines(&in, rows, 1);
        }
        jpeg_finish_decompress(&in);
        ok = in.output_width == width && lines == height;
    }
    jpeg_destroy_decompress(&in);
    free(buffer);
    check(ok, "libjpeg " + std::to_string(JPEG_LIB_VERSION) + " compress and decompress " +
                  std::to_string(size) + " bytes");
}

void checkLibpng() {
    const int width = 20, height = 10;
    std::vector<unsigned char> pixels(width * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    bool ok = png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<unsigned char> file(size);
    ok = ok && png_image_write_to_memory(&image, file.data(), &size, 0, pixels.data(), 0, nullptr);
    png_image_free(&image);

    png_image back{};
    back.version = PNG_IMAGE_VERSION;
    std::vector<unsigned char> read(pixels.size());
    if (ok && png_image_begin_read_from_memory(&back, file.data(), size)) {
        back.format = PNG_FORMAT_RGB;
        ok = png_image_finish_read(&back, nullptr, read.data(), 0, nullptr) && read == pixels;
    } else {
        ok = false;
    }
    png_image_free(&back);
    check(ok, std::string("libpng ") + png_get_libpng_ver(nullptr) + " round trip");
}

void checkCodePage() {
    UINT acp = GetACP();
    check(acp == 936, "ANSI code page " + std::to_string(acp) + " (OEM " +
                          std::to_string(GetOEMCP()) + ")");

    const char gbk[] = "\xC4\xEA";  // 年
    wchar_t wide[4] = {};
    int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk, 2, wide, 4);
    check(n == 1 && wide[0] == 0x5E74, "code page 936 C4 EA to UTF-16 U+5E74");
    char back[4] = {};
    BOOL lossy = FALSE;
    n = WideCharToMultiByte(936, 0, L"\u5E74", 1, back, sizeof back, nullptr, &lossy);
    check(n == 2 && std::memcmp(back, gbk, 2) == 0 && !lossy,
          "UTF-16 U+5E74 to code page 936 C4 EA");
    n = MultiByteToWideChar(CP_ACP, 0, gbk, 2, wide, 4);
    check(n == 1 && wide[0] == 0x5E74, "CP_ACP converts as code page 936");
}

void checkChineseNames(const std::wstring& folder) {
    std::wstring sub = folder + L"\\考试资料";
    bool made = CreateDirectoryW(sub.c_str(), nullptr);
    HANDLE file = CreateFileW((sub + L"\\答案一.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    bool wrote = file != INVALID_HANDLE_VALUE && WriteFile(file, "ok", 2, &written, nullptr);
    // A second open while the first allows no sharing must fail with a sharing violation.
    HANDLE second = CreateFileW((sub + L"\\答案一.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD secondError = GetLastError();
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    check(made && wrote, "folder and file with Chinese names created");
    check(second == INVALID_HANDLE_VALUE && secondError == ERROR_SHARING_VIOLATION,
          "a second open of a file held without sharing is refused");

    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    bool listed = false;
    std::string listing;
    for (const auto& name : names) {
        listing += (listing.empty() ? "" : ", ") + utf8(name);
        if (name == L"考试资料") listed = true;
    }
    check(listed, "folder listed by FindFirstFileW", listing);

    // The same name through the A functions, in code page 936.
    char ansi[MAX_PATH] = {};
    WideCharToMultiByte(CP_ACP, 0, sub.c_str(), -1, ansi, sizeof ansi, nullptr, nullptr);
    DWORD attributes = GetFileAttributesA(ansi);
    check(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY),
          "the folder found by its code page 936 name");
}

// ---- the window and the message box ------------------------------------------------------

const wchar_t* kCaption = L"考试系统 — 年月日";
const wchar_t* kLabel = L"考生须知：请在规定时间内作答。";
const wchar_t* kBoxText = L"考试结束，请停止作答。";
const UINT_PTR kPollTimer = 1;
const int kPolls = 600;  // 100 ms each

std::wstring workFolder;
HWND mainWindow = nullptr;

// The driver answers "shown NAME" by creating NAME.done in the folder once its screenshot is taken.
bool driverDone(const wchar_t* name) {
    return GetFileAttributesW((workFolder + L"\\" + name + L".done").c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

// Which face the font really is, and whether it has the glyphs of the text.
void checkGlyphs(HWND control, HFONT font, const std::wstring& text, const std::string& what) {
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    std::vector<WORD> glyphs(text.size());
    DWORD n = GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                               GGI_MARK_NONEXISTING_GLYPHS);
    bool all = n == text.size();
    for (WORD g : glyphs) all = all && g != 0xFFFF;
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    check(all, what + " font \"" + utf8(face) + "\" has the glyphs of the Chinese text");
}

// Runs inside the message box's own modal loop, which must keep delivering timer messages.
int boxPolls = kPolls;
bool boxSeen = false;
void CALLBACK pollMessageBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = FindWindowW(L"#32770", kCaption);
    if (box && IsWindowVisible(box) && !boxSeen) {
        boxSeen = true;
        HWND text = GetDlgItem(box, 0xFFFF);  // the static control of a message box's text
        if (text) {
            auto font = reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0));
            checkGlyphs(text, font, kBoxText, "message box");
        }
        print("shown messagebox");
    }
    bool done = boxSeen && driverDone(L"messagebox");
    if (done || --boxPolls == 0) {
        check(done, "message box shown and captured");
        KillTimer(nullptr, timer);
        if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
}

int windowPolls = kPolls;
LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            if (wParam == kPollTimer) {
                bool done = driverDone(L"window");
                if (done || --windowPolls == 0) {
                    check(done, "window shown and captured");
                    KillTimer(window, kPollTimer);
                    UINT_PTR boxTimer = SetTimer(nullptr, 0, 100, pollMessageBox);
                    int answer = MessageBoxW(window, kBoxText, kCaption, MB_OK | MB_ICONINFORMATION);
                    check(answer == IDOK, "message box closed by its OK button");
                    KillTimer(nullptr, boxTimer);
                    DestroyWindow(window);
                }
            }
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

void runWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"Win32SmokeWindow";
    RegisterClassW(&windowClass);

    mainWindow = CreateWindowExW(0, windowClass.lpszClassName, kCaption,
                                 WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 100, 100, 520, 200,
                                 nullptr, nullptr, instance, nullptr);
    HWND label = mainWindow ? CreateWindowExW(0, L"STATIC", kLabel, WS_CHILD | WS_VISIBLE, 20, 40,
                                              460, 40, mainWindow, nullptr, instance, nullptr)
                            : nullptr;
    check(mainWindow && label, "window and static control created");
    if (!mainWindow || !label) return;

    // The message font of the system, as a dialog would use it.
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    metrics.lfMessageFont.lfHeight = -20;
    HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
    SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    HFONT captionFont = CreateFontIndirectW(&metrics.lfCaptionFont);
    checkGlyphs(label, font, kLabel, "message");
    checkGlyphs(label, captionFont, kCaption, "caption");

    wchar_t caption[64] = {};
    GetWindowTextW(mainWindow, caption, 64);
    check(std::wstring(caption) == kCaption, "caption read back through GetWindowTextW");
    char ansiCaption[64] = {};
    GetWindowTextA(mainWindow, ansiCaption, 64);
    check(std::strncmp(ansiCaption, "\xBF\xBC\xCA\xD4", 4) == 0,
          "caption read back through GetWindowTextA in code page 936");

    ShowWindow(mainWindow, SW_SHOW);
    UpdateWindow(mainWindow);
    print("shown window");
    SetTimer(mainWindow, kPollTimer, 100, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DeleteObject(font);
    DeleteObject(captionFont);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        print("usage: Win32Smoke FOLDER");
        return 100;
    }
    workFolder = argv[1];

    checkCodePage();
    checkChineseNames(workFolder);
    checkZlib();
    checkLibdeflate();
    checkMinizip(workFolder + L"\\考试资料");
    checkLibjpeg();
    checkLibpng();
    runWindow();
    print("checks failed: " + std::to_string(failures));
    return failures;
}
