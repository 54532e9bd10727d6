// scrivlane_file_holder <document> <delay ms> <text>   (Windows only)
// Plays another program that has the document open, as an editor saving it
// does: opens it for reading and writing with read and write sharing but no
// delete sharing (so that no rename can replace it meanwhile), makes
// "<document>.held" to say so, waits until a replacement's temporary file
// "<document>.scrivlane-tmp" appears, then after the delay appends the text,
// flushes and closes. Exit 0 when all of that happened, else 3.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 3;
    std::wstring doc = argv[1];
    DWORD delay = static_cast<DWORD>(_wtoi(argv[2]));
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, text.data(), n, nullptr, nullptr);
    text.resize(text.size() - 1);

    HANDLE h = CreateFileW(doc.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    HANDLE held = CreateFileW((doc + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(held);
    std::wstring tmp = doc + L".scrivlane-tmp";
    DWORD start = GetTickCount();
    while (GetFileAttributesW(tmp.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - start > 120000) return 3;
        Sleep(1);
    }
    Sleep(delay);
    DWORD written = 0;
    bool ok = SetFilePointer(h, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
              WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(h);
    return CloseHandle(h) && ok ? 0 : 3;
}
