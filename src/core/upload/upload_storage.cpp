/*
 * Picks the back end by storage type; `config` must not be null, because it is read before being
 * moved into the new object.
 */
#include "core/upload/upload_storage.h"

#include "core/upload/file_system.h"
#include "core/upload/website.h"

namespace orbisend::upload {

std::unique_ptr<UploadStorage> NewStorage(config::StoragePtr config, const StorageOptions& options)
{
    if (config->StorageType == config::StorageTypeFileSystem) {
        return std::make_unique<FileSystem>(std::move(config), options);
    }
    return std::make_unique<Website>(std::move(config), options);
}

} // namespace orbisend::upload
