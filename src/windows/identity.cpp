// Telling files apart on Windows: by FileIdInfo, the volume's 64-bit serial number and the
// file's 128-bit number, which is unique on every file system, ReFS included; where the system
// gives no such record (before Windows 8, some network file systems), by the 32-bit serial and
// the 64-bit file index. A volume answers one way or the other, so two identities of one volume
// are always of one kind.

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "windows_file.hpp"

namespace parmconv {

bool windows::identify(HANDLE file, FileId& id) {
    struct {
        ULONGLONG volume;
        std::array<BYTE, 16> number;
    } record{};  // FILE_ID_INFO, declared for Windows 8 and later only
    constexpr auto file_id_info = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);  // FileIdInfo
    if (GetFileInformationByHandleEx(file, file_id_info, &record, sizeof(record)) != 0) {
        id.device = record.volume;
        std::memcpy(&id.inode, record.number.data(), sizeof(id.inode));
        std::memcpy(&id.inode_high, record.number.data() + sizeof(id.inode), sizeof(id.inode_high));
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == 0) {
        return false;
    }
    id = {info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow), 0};
    return true;
}

}  // namespace parmconv
