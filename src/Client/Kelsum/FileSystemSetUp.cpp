#include "Client/Kelsum/FileSystemSetUp.h"

#include "Actors/ActorCall.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Facade/FileSystemAspects.h"

void AwaitFileSystemStarted(const ActorRef& fileSystem) {
  // The actor takes calls only once its start has ended, so the answer is
  // the event to wait for, whatever the machine's speed.
  static_cast<void>(CallExternal(0, fileSystem, &FileSystemControl::GetMountOptions));
}

std::unique_ptr<FileSystemAspects> MakeFileSystemAspects(const FacadeParams& params) {
  auto facade = std::make_unique<FileSystemAspects>(params.fileSystem, params.auditor, params.clockFactory);
  facade->SetAdministrator(params.administrator);
  return facade;
}
