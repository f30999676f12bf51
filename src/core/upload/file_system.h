#pragma once

#include "core/upload/upload_storage.h"

namespace orbisend::upload {

// Copies replays into a folder (ReplayPath) under their templated names. A replay of the same name is
// replaced atomically: the copy is written beside it, flushed, then renamed over it, so a failed copy
// never destroys the existing file.
class FileSystem final : public UploadStorage
{
public:
    explicit FileSystem(config::StoragePtr storageConfig, StorageOptions storageOptions = {});
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    const config::StorageConfig& GetConfig() const override { return *config; }
    [[nodiscard]] Status Ping() override;
    [[nodiscard]] Result<StoreResult> UploadReplay(const std::string& path, const ReplayUpload& replayUpload) override;
    // Flushes the destination folder, so the names of the replays stored since the last call last.
    [[nodiscard]] Status Flush() override;

private:
    config::StoragePtr config;
    StorageOptions options;
    bool leftoversSwept = false;
    // A replay was renamed into the folder since the last Flush.
    bool folderDirty = false;
};

} // namespace orbisend::upload
