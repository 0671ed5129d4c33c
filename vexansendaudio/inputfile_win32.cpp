#include "vexansendaudio/inputfile.h"

#include <cstdio>
#include <vector>
#include <windows.h>

namespace vsa {

namespace {

// The host's path is in the ANSI code page; opening it by its wide name reaches
// every file the host can name.
std::wstring WidePathFromAnsi(const std::string &strPath)
{
    int nChars = MultiByteToWideChar(CP_ACP, 0, strPath.c_str(), -1, nullptr, 0);
    if (nChars <= 0) {
        return std::wstring();
    }
    std::vector<wchar_t> wide(static_cast<size_t>(nChars));
    MultiByteToWideChar(CP_ACP, 0, strPath.c_str(), -1, wide.data(), nChars);
    return std::wstring(wide.data());
}

}  // namespace

CInputFile::~CInputFile()
{
    Close();
}

bool CInputFile::Open(const std::string &strPath)
{
    Close();
    std::wstring strWide = WidePathFromAnsi(strPath);
    if (strWide.empty()) {
        return false;
    }
    // Sharing writing too lets a file that a recorder still holds open be sent.
    HANDLE hFile = CreateFileW(strWide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Only files on a disk: not a pipe, a console or another device.
    LARGE_INTEGER size;
    if (GetFileType(hFile) != FILE_TYPE_DISK || !GetFileSizeEx(hFile, &size)) {
        CloseHandle(hFile);
        return false;
    }
    m_nHandle = reinterpret_cast<intptr_t>(hFile);
    m_nSize = static_cast<uint64_t>(size.QuadPart);
    return true;
}

void CInputFile::Close()
{
    if (m_nHandle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(m_nHandle));
        m_nHandle = -1;
    }
    m_nSize = 0;
}

int64_t CInputFile::ReadAt(uint64_t nOffset, void *pBuffer, uint32_t nCount) const
{
    auto *pOut = static_cast<unsigned char *>(pBuffer);
    uint64_t nDone = 0;
    while (nDone < nCount) {
        OVERLAPPED ov{};
        uint64_t nPos = nOffset + nDone;
        ov.Offset = static_cast<DWORD>(nPos & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(nPos >> 32);
        DWORD nRead = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(m_nHandle), pOut + nDone, static_cast<DWORD>(nCount - nDone), &nRead,
                      &ov)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return -1;
        }
        if (nRead == 0) {
            break;
        }
        nDone += nRead;
    }
    return static_cast<int64_t>(nDone);
}

}  // namespace vsa
