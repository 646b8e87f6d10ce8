#include "Metadata/DataStream/DataStreamHandlersBuilder.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

std::unique_ptr<DataStreamReaderBase> DataStreamHandlersBuilder::BuildReader(const Params& params,
                                                                             const ReaderInterface& /*interface*/) {
  if (params.version == KelsumVersion::Unknown) {
    ORVIK_THROW(InvalidConfigException("Invalid configuration."));
  }
  return std::make_unique<NullDataStreamReader>();
}

std::unique_ptr<DataStreamWriterBase> DataStreamHandlersBuilder::BuildWriter(const Params& params,
                                                                             const WriterInterface& /*interface*/) {
  if (params.version == KelsumVersion::Unknown) {
    ORVIK_THROW(InvalidConfigException("Invalid configuration."));
  }
  return std::make_unique<NullDataStreamWriter>();
}
