// store_acl_check: a document with an access list of its own (protected, so
// not the folder's) keeps it when write_atomic replaces it, since the new
// file is made with the document's list instead of its folder's; and when
// doc_commit does, the guarded write of both `replace` and the app server's
// save. Exit 0 when
// it is kept, 1 when not, 77 (skipped) when the system does not keep such a
// list on a file (Wine maps access lists to Unix mode bits and back).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

#include "platform/process.h"
#include "store/store.h"

static std::wstring dacl_text(const wchar_t* path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return L"(none)";
    LPWSTR text = nullptr;
    std::wstring out = L"(none)";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

int wmain() {
    wchar_t temp[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, temp)) return 1;
    std::wstring dir = std::wstring(temp) + L"scrivlane-acl-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring doc = dir + L"\\doc.html";
    std::string doc8 = utf8_from_wide(doc.c_str());
    int result = 1;
    if (write_whole_file(doc8.c_str(), "original", 8)) {
        // Everyone may read and write; built-in users only read.
        PSECURITY_DESCRIPTOR sd = nullptr;
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        const wchar_t own[] = L"D:P(A;;FA;;;WD)(A;;FR;;;BU)";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(own, SDDL_REVISION_1, &sd,
                                                                 nullptr) &&
            GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
            SetNamedSecurityInfoW(&doc[0], SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION |
                                      PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS &&
            dacl_text(doc.c_str()) == own) {
            std::wstring before = dacl_text(doc.c_str());
            int written = write_atomic(doc8.c_str(), "replaced", 8);
            std::wstring after = dacl_text(doc.c_str());
            char base[version_text_size];
            doc_version("replaced", 8, base);
            commit_result saved = doc_commit(doc8.c_str(), base, "saved", 5);
            std::wstring after_commit = dacl_text(doc.c_str());
            std::printf("before %ls\nafter  %ls\nwritten %d\ncommit %ls\ncommitted %d\n",
                        before.c_str(), after.c_str(), written, after_commit.c_str(),
                        saved.status == commit_status::written);
            result = written && before == after && saved.status == commit_status::written &&
                             before == after_commit
                         ? 0
                         : 1;
        } else {
            std::printf("skipped: this system does not keep a file's own access list (%ls)\n",
                        dacl_text(doc.c_str()).c_str());
            result = 77;
        }
        if (sd) LocalFree(sd);
    }
    DeleteFileW(doc.c_str());
    RemoveDirectoryW(dir.c_str());
    return result;
}
