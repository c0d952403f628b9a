// The owner of the application's DextLoader. The main window holds the
// holder and hands it, not the loader, to the windows that call the loader.
#pragma once

#include "DextLoader.h"

#include <memory>

struct DextLoaderHolder {
    explicit DextLoaderHolder(std::unique_ptr<DextLoader> existing) : loader(std::move(existing)) {}

    std::unique_ptr<DextLoader> loader;
};
