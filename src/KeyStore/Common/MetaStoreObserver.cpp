#include "KeyStore/Common/MetaStoreObserver.h"

MetaStoreObserver::~MetaStoreObserver() = default;
MetaStoreObservable::~MetaStoreObservable() = default;
