// The process-wide error codes and their messages.
//
// A code is a signed 32-bit int; 0 is success. The system's own failures are the positive values
// of `ErrorCode` below, grouped by hundreds per component; library interfaces return them negated
// (for example `return -error::kChunkClientConnectFail;`), and every lookup that takes an int folds
// the sign away. The list covers the whole cluster's code space, including components that these
// programs do not contain, so that a code arriving in a peer's reply prints with its text.
//
// Each row is X(enumerator, code, message). Messages are byte-exact as peers and log readers know
// them, misspellings included; five codes carry an empty message and are still own codes. Rows
// stand in ascending code order, each code once (checked at compile time in error_table.cc).
// Enumerator names follow the message so that a code can be found by its text or its number.
#pragma once

namespace zumet::vorn::error {

// clang-format off
#define VORN_ERROR_CODE_LIST(X) \
    X(kNoMemoryAvailable, 11001, "no memory available") \
    X(kInfoIsNotExist, 11002, "info is not exist") \
    X(kIDontSupport, 11003, "I don't support") \
    X(kUnimplemented, 11004, "Unimplemented") \
    X(kUnknownCpuArchitecture, 11005, "unknown CPU architecture") \
    X(kInvalidArguments, 11006, "invalid arguments") \
    X(kCoroutineCollectorEmpty, 11201, "coroutine collector empty") \
    X(kCoroutineTimeout, 11202, "coroutine timeout") \
    X(kReadConfigFailed, 11203, "read config failed") \
    X(kBrpcNoMethod, 11301, "BRPC No Method") \
    X(kNetInvalidNetworkHeader, 11801, "invalid network header") \
    X(kNetNotMatchNetworkType, 11802, "not match network type") \
    X(kNetHeaderSizeIsTooShort, 11803, "network header size is too short") \
    X(kNetHeaderSizeIsTooLong, 11804, "network header size is too long") \
    X(kNetNoSupportNetworkType, 11805, "no support network type") \
    X(kNetBlockPoolIsNotInitYet, 11807, "block pool is not init yet") \
    X(kNetProxyPoolIsNotInitYet, 11808, "proxy pool is not init yet") \
    X(kNetRegisterMemoryFailed, 11809, "network register memory failed") \
    X(kNetParameterIsWrong, 11810, "network parameter is wrong") \
    X(kNetIpAddrIsWrong, 11811, "network ip addr is wrong") \
    X(kNetFailedToStartNetworkService, 11812, "failed to start network service") \
    X(kNetFailedToOpenNetworkConnection, 11813, "failed to open network connection") \
    X(kNetHeadCrcIsWrong, 11815, "network head crc is wrong") \
    X(kNetDataCrcIsWrong, 11816, "network data crc is wrong") \
    X(kNetFailedToSetRecieveCallbackFunction, 11817, "failed to set recieve callback function") \
    X(kNetFailedToSetRecieveCallbackCtx, 11818, "failed to set recieve callback ctx") \
    X(kNetFailedToSetSendCallbackFunction, 11819, "failed to set send callback function") \
    X(kNetMemoryIsOutofBounds, 11820, "memory is outof bounds") \
    X(kNetFailedToInitNetwork, 11821, "failed to init network") \
    X(kNetFailedToRegisterRdmaMemory, 11822, "failed to register rdma memory") \
    X(kNetMessageIsNotInSendBuffer, 11823, "message is not in send buffer") \
    X(kNetMessageTimeout, 11824, "message timeout") \
    X(kNetBlockPoolIsEmpty, 11825, "block pool is empty") \
    X(kNetInvalidMsg, 11826, "network invalid msg") \
    X(kNetHeadLengthIsWrong, 11827, "network head length is wrong") \
    X(kNetDataLengthIsWrong, 11828, "network data length is wrong") \
    X(kNetFailedToRegisterConnStatus, 11829, "failed to register conn status") \
    X(kNetMessageHeaderMagicIsWrong, 11830, "message header magic is wrong") \
    X(kNetMessageHeaderVersionIsWrong, 11831, "message header version is wrong") \
    X(kNetMessageHeaderTagIsWrong, 11832, "message header tag is wrong") \
    X(kNetMessageHeaderTypeIsWrong, 11833, "message header type is wrong") \
    X(kNetFuncIsNotImplementedInServer, 11834, "func is not implemented in server") \
    X(kNetDataIsModifiedInSending, 11835, "data is modified in sending") \
    X(kNetSendDataCrcIsWrong, 11836, "network send data crc is wrong") \
    X(kNetReplyDataCrcIsWrong, 11837, "network reply data crc is wrong") \
    X(kNetCanNotGetConnectionInfo, 11838, "network can not get connection info") \
    X(kNetIsNotInited, 11839, "network is not inited") \
    X(kNetUnknownError, 11840, "network unknown error") \
    X(kCoordinatorNoWatch, 11901, "coordinator: no watch") \
    X(kCoordinatorLeaseKeepaliveFail, 11902, "coordinator: lease keepalive fail") \
    X(kCoordinatorLeaseClosedByUser, 11903, "coordinator: lease closed by user") \
    X(kCoordinatorLeaseExpiredClosed, 11904, "coordinator: lease expired closed") \
    X(kCoordinatorLeaseClosedByUserRevoke, 11905, "coordinator: lease closed by user revoke") \
    X(kCoordinatorLockDeadlineExceeded, 11906, "coordinator: lock deadline exceeded") \
    X(kChunkServerOffsetDoesNotMatchCurrentChunkLength, 12101, "offset does not match current chunk length") \
    X(kChunkServerChunkIsNotExist, 12102, "chunk is not exist") \
    X(kChunkServerChunkDiskIsDown, 12103, "chunk disk is down") \
    X(kChunkServerChunkReadOrWriteIoError, 12104, "chunk read or write io error") \
    X(kChunkServerIsOverload, 12105, "chunkserver is overload") \
    X(kChunkServerReadExceedsTheLengthOfChunk, 12106, "read exceeds the length of chunk") \
    X(kChunkServerChunkDiskIsFull, 12107, "chunk disk is full") \
    X(kChunkServerChunkDiskLocationIsError, 12108, "chunk disk location is error") \
    X(kChunkServerReserved12109, 12109, "") \
    X(kChunkServerChunkScrubError, 12110, "chunk scrub error") \
    X(kChunkServerReserved12111, 12111, "") \
    X(kChunkServerChunkTryAgain, 12112, "chunk try again") \
    X(kChunkServerChunkInvalidParameter, 12113, "chunk invalid parameter") \
    X(kChunkServerChunkInternalErrorMayHaveNoJournalSpaceOrMemory, 12114, "chunk internal error, may have no journal space or memory") \
    X(kChunkServerChunkIsAlreadySealed, 12115, "chunk is already sealed") \
    X(kChunkServerChunkIsNotPrepareSealYet, 12116, "chunk is not prepare seal yet") \
    X(kChunkServerChunkIsAlreadyDeleted, 12117, "chunk is already deleted") \
    X(kChunkServerShardCountOfProvidedInsufficient, 12118, "shard count of provided insufficient.") \
    X(kChunkServerReserved12119, 12119, "") \
    X(kChunkServerReserved12120, 12120, "") \
    X(kChunkServerCmaInvalidParameter, 12121, "cma invalid parameter") \
    X(kChunkServerCdmapCheckError, 12122, "cdmap check error") \
    X(kChunkServerReserved12123, 12123, "") \
    X(kChunkServerCmaRpcChannelInitFailed, 12124, "cma rpc channel init failed") \
    X(kChunkServerChunkCheckCrcError, 12125, "chunk check crc error") \
    X(kChunkServerSkipChunkInScrubbing, 12126, "skip chunk in scrubbing") \
    X(kChunkServerCanNotRepairThisChunk, 12127, "can not repair this chunk") \
    X(kChunkServerSpdkMemoryNotEnough, 12128, "spdk memory not enough") \
    X(kChunkServerNoChunkStrategySupport, 12129, "No chunk strategy support") \
    X(kChunkServerEcChunkCanNotFix, 12130, "EC chunk can not fix") \
    X(kChunkServerInvalidSealLen, 12131, "Invalid seal_len") \
    X(kChunkServerSealAlreadySealed, 12132, "Chunk is already sealed") \
    X(kChunkServerEcCodeAndDataNotMatch, 12133, "EC Code and Data not match") \
    X(kChunkServerChunkIsBusyNowMaybeWrittingDeleting, 12134, "chunk is busy now, maybe writting/deleting") \
    X(kChunkServerEnqueueFailedQueueMaybeFull, 12135, "enqueue failed, queue maybe full") \
    X(kChunkServerChunkSeverPgVerCheckFailed, 12136, "chunk sever pg ver check failed") \
    X(kChunkServerCanNotGetPgVersion, 12137, "Can not get pg version") \
    X(kChunkServerInconsistedChunkFoundInPgFastCheck, 12138, "Inconsisted chunk found in pg fast check") \
    X(kChunkServerIoTimeout, 12139, "IO timeout") \
    X(kChunkServerChunkEverWriteFailedCanNotWrite, 12140, "chunk ever write failed, can not write") \
    X(kChunkServerAcquireVerifyRecoveryTransactionFail, 12141, "chunk server acquire/verify recovery transaction fail") \
    X(kChunkServerDataFromKvCrcCheckFailed, 12142, "data from kv crc check failed") \
    X(kChunkServerCommonErrorCodeForFastseal, 12143, "common error code for fastseal") \
    X(kChunkServerCommonErrorCodeForQueryseal, 12144, "common error code for queryseal") \
    X(kChunkServerFastsealFaildTryOriginalSealProcess, 12145, "fastseal faild. try original seal process.") \
    X(kChunkServerFailedToGetProtectionLevel, 12146, "failed to get protection level.") \
    X(kChunkServerFailedToGetVdiskInfo, 12147, "failed to get vdisk info.") \
    X(kChunkServerFoundPartiallyPurgedChunkWhichCantBeFixed, 12148, "found partially purged chunk which can't be fixed.") \
    X(kChunkServerInvalidSourceShardsOfRecovering, 12149, "Invalid source shards of recovering.") \
    X(kChunkMasterPoolIsNotExist, 12201, "pool is not exist") \
    X(kChunkMasterAllocChunksFails, 12202, "alloc chunks Fails") \
    X(kChunkMasterCdmapIsNotExist, 12203, "cdmap is not exist") \
    X(kChunkMasterIsNotLeader, 12204, "chunkmaster is not leader") \
    X(kChunkMasterPoolIsAlreadyDeleted, 12205, "pool is already deleted") \
    X(kChunkMasterConflictScrubTaskFound, 12206, "conflict scrub task found") \
    X(kChunkMasterScrubTaskNotFound, 12207, "scrub task not found") \
    X(kChunkMasterAllocChunksLessThanWanted, 12208, "alloc chunks less than wanted") \
    X(kChunkMasterCmHasSameCdmapVersionWithRequestDontNeedToUpdate, 12209, "cm has same cdmap version with request, don't need to update") \
    X(kChunkMasterCmaBusy, 12210, "CMA busy.") \
    X(kChunkMasterAllocChunkCountGreaterThanConfigDefault512, 12211, "alloc chunk count greater than config, default:512.") \
    X(kChunkClientNewObjectMemError, 12300, "new object mem error") \
    X(kChunkClientNotEnoughChunkShard, 12301, "not enough chunk shard") \
    X(kChunkClientNoChunkToBeAppended, 12302, "no chunk to be appended") \
    X(kChunkClientChunkIsAppending, 12303, "chunk is appending") \
    X(kChunkClientExceedChunkLength, 12304, "exceed chunk length") \
    X(kChunkClientWrongParameters, 12305, "wrong parameters") \
    X(kChunkClientChunkNeedSeal, 12306, "chunk need seal") \
    X(kChunkClientChunkHaveInflightingIo, 12307, "chunk have inflighting io") \
    X(kChunkClientConnectFail, 12308, "connect fail") \
    X(kChunkClientPoolIsNotOpened, 12310, "pool is not opened") \
    X(kChunkClientLastAppendChunkError, 12312, "last append chunk error") \
    X(kFsMasterDirectoryOrFileIsAlreadyExist, 12401, "directory or file is already exist") \
    X(kFsMasterIsNotLeader, 12402, "fsmaster is not leader") \
    X(kFsMasterMetaDataEncodeFail, 12403, "meta data encode fail") \
    X(kFsMasterTheClientDoesNotCarryTheAbsolutePath, 12404, "the client does not carry the absolute path") \
    X(kFsMasterApplyingForChunksFails, 12405, "applying for chunks Fails") \
    X(kFsMasterDirectoryOrFileIsAlreadyDeleted, 12406, "directory or file is already deleted") \
    X(kFsMasterDirectoryOrFileIsInvalid, 12407, "directory or file is invalid") \
    X(kFsMasterDirectoryOrFileIsCreating, 12408, "directory or file is creating") \
    X(kFsMasterFailedToQueryTheChunk, 12409, "failed to query the chunk") \
    X(kFsMasterFileIsLocked, 12410, "file is locked") \
    X(kFsMasterApplyingCliendIdFailed, 12411, "applying cliend ID failed") \
    X(kFsMasterParameterIsError, 12412, "parameter is error") \
    X(kFsMasterSealChunkFailed, 12413, "seal chunk failed") \
    X(kFsMasterWriteDbFailed, 12414, "write DB failed") \
    X(kFsMasterNamesCannotCarryTheSuffixDelete, 12415, "names cannot carry the suffix _delete") \
    X(kFsMasterOpenPoolFailWhenCreatingFilsystem, 12416, "open pool fail when creating filsystem") \
    X(kFsMasterFileIsNotLocked, 12417, "file is not locked") \
    X(kFsMasterRepeatChunkWhenAllocatingChunk, 12418, "repeat chunk when allocating chunk") \
    X(kFsMasterAllocNodeIdFailed, 12419, "alloc node id failed") \
    X(kFsMasterDeleteEtcdFailed, 12420, "delete etcd failed") \
    X(kFsMasterClientIsNotExist, 12421, "client is not exist") \
    X(kFsMasterFilesysteIsNotExist, 12422, "filesyste is not exist") \
    X(kFsMasterMdsIsNotExist, 12423, "mds is not exist") \
    X(kFsMasterKeyIsNotExist, 12424, "key is not exist") \
    X(kFsMasterVersionIsTooOld, 12425, "version is too old") \
    X(kFsMasterSplitInfoIsError, 12426, "split info is error") \
    X(kFsMasterEtcdReadFailed, 12427, "etcd read failed") \
    X(kMerixClientPoolIsOpening, 12501, "pool is opening") \
    X(kMerixClientFilesystemIsMounting, 12502, "filesystem is mounting") \
    X(kMerixClientFilesystemIsMounted, 12503, "filesystem is mounted") \
    X(kMerixClientFilesystemIsNotMounted, 12504, "filesystem is not mounted") \
    X(kMerixClientFileIsNotClosed, 12505, "file is not closed") \
    X(kMerixClientFileIsNotOpened, 12506, "file is not opened") \
    X(kMerixClientFileIsOpening, 12507, "file is opening") \
    X(kMerixClientFileIsClosing, 12508, "file is closing") \
    X(kMerixClientFileHaveInflightingIo, 12509, "file have inflighting io") \
    X(kMerixClientInAllocatingChunks, 12510, "in allocating chunks") \
    X(kMerixClientNoChunkInMetacache, 12511, "no chunk in metacache") \
    X(kMerixClientSealLengthIsWrong, 12512, "seal length is wrong") \
    X(kMerixClientChunkNotNeedSeal, 12513, "chunk not need seal") \
    X(kMerixClientNoChunkToRead, 12514, "no chunk to read") \
    X(kMerixClientNotInflightIo, 12515, "not inflight io") \
    X(kMerixClientFileIsAppending, 12516, "file is appending") \
    X(kMerixClientFileIsReading, 12517, "file is reading") \
    X(kMerixClientDiretoryIsAlreadyExisted, 12518, "diretory is already existed") \
    X(kMerixClientFileIsAlreadyExisted, 12519, "file is already existed") \
    X(kMerixClientNoWriteAuth, 12520, "no write auth") \
    X(kMerixClientNoReadAuth, 12521, "no read auth") \
    X(kMerixClientMetacacheIsSealing, 12522, "metacache is sealing") \
    X(kMerixClientChunkIsSealed, 12523, "chunk is sealed") \
    X(kMerixClientTryAgain, 12524, "try again") \
    X(kMerixClientInputParamNotValid, 12525, "input param not valid") \
    X(kMerixClientInternalError, 12526, "merix client internal error") \
    X(kMerixClientFileIsAlreadyOpened, 12527, "file is already opened") \
    X(kMerixClientReachedTheMaxLimitationOfFilesNumber, 12528, "Reached the max limitation of files number.") \
    X(kMerixClientClientIsAlreadyReleased, 12529, "Client is already released.") \
    X(kMerixClientClientIsBusy, 12530, "Client is busy.") \
    X(kMerixClientReachedMaxOpenedFileNumber, 12531, "Reached max opened file number.") \
    X(kMerixClientGetMdsInfoForParticularInodeShardFailed, 12532, "Get mds info for particular inode shard failed.") \
    X(kMerixClientGetMdsInfoForParticularNameShardFailed, 12533, "Get mds info for particular name shard failed.") \
    X(kMerixClientNotSupportedByTheClient, 12534, "not supported by the client") \
    X(kMerixClientOpNeedToBeRetried, 12535, "op need to be retried.") \
    X(kMerixClientCanNotOpenAInodeWithRwModeMoreThanOneTimes, 12536, "Can not open a inode with RW mode more than one times.") \
    X(kMerixClientClientIsAlreadyDead, 12537, "Client is already dead.") \
    X(kMerixClientOpNeedToBeRetriedImmediately, 12538, "op need to be retried immediately.") \
    X(kMerixClientBadReadLength, 12539, "Bad read length.") \
    X(kMdsLocalFsVersionIsLargerThanReceived, 12600, "mds local fs version is larger than received") \
    X(kMdsLocalShardVersionIsLargerThanReceived, 12601, "mds local shard version is larger than received") \
    X(kMdsSameShardStartButDifferentEnd, 12602, "same shard start but different end") \
    X(kMdsShardAlreadyRunningInCurrentShard, 12603, "shard already running in current shard") \
    X(kMdsLostConnectionToFsmasterRedoIn1Sec, 12604, "mds lost connection to fsmaster, redo in 1 sec") \
    X(kMdsFilesystemIsDeleteingRedoIn1Sec, 12605, "filesystem is deleteing, redo in 1 sec") \
    X(kMdsAllocChunkFailedPleaseCheckPoolIsOk, 12606, "alloc chunk failed, please check pool is OK") \
    X(kMdsShardIsNotExistInMds, 12607, "shard is not exist in mds") \
    X(kMdsNameIsExistInFilesystem, 12608, "name is exist in filesystem") \
    X(kMdsWriteInodeToChunkFailedRetryPlease, 12609, "write inode to chunk failed, retry please") \
    X(kMdsQueueIsFullRetryLater, 12610, "queue is full, retry later") \
    X(kMdsFilesystemIsDeleted, 12611, "filesystem is deleted") \
    X(kMdsClientFsVersionIsLargerThanMdsFsVersionImpossible, 12612, "client fs version is larger than mds fs version, impossible") \
    X(kMdsReceiveShardVersionIsDifferentMdsShardVerRetry, 12613, "receive shard version is different mds shard_ver, retry") \
    X(kMdsOpIsNotSupportIlleagalParameter, 12614, "op is not support, illeagal parameter") \
    X(kMdsClientInodeShardVersionIsDifferentMdsShardVerRetry, 12615, "client inode shard version is different mds shard_ver, retry") \
    X(kMdsShardIsNotExistWhenLoadChunkInfo, 12616, "shard is not exist when load chunk info") \
    X(kMdsChunkIsNotEnough, 12617, "chunk is not enough") \
    X(kMdsFileIsExist, 12618, "file is exist") \
    X(kMdsCantWriteToAllLogChunkShouldRetry, 12619, "can't write to all log chunk, should retry") \
    X(kMdsReadConfigFromMasterFailed, 12620, "read config from master failed.") \
    X(kMdsCanNotFoundLogEntryWithGivenSequenceNumber, 12621, "Can not found log entry with given sequence number.") \
    X(kMdsIterHasReachedTheEndOfWal, 12622, "iter has reached the end of wal.") \
    X(kMdsNameshardIsAlreadyExist, 12623, "nameshard is already exist.") \
    X(kMdsSealChunkFailed, 12624, "seal chunk failed.") \
    X(kMdsFileIsNotExist, 12625, "file is not exist.") \
    X(kMdsDiretoryIsAlreadyExist, 12626, "diretory is already exist.") \
    X(kMdsDiretoryIsNotExist, 12627, "diretory is not exist.") \
    X(kMdsInodeIsWritingByOtherClient, 12628, "inode is writing by other client.") \
    X(kMdsShardResumeFromLogFailed, 12629, "shard resume from log failed.") \
    X(kMdsShardResumeFromSstFailed, 12630, "shard resume from sst failed.") \
    X(kMdsTargetMdsIsError, 12631, "target mds is error.") \
    X(kMdsShardIsLoading, 12632, "shard is loading.") \
    X(kMdsCheckpointTaskIsExist, 12633, "checkpoint task is exist.") \
    X(kMdsThePathIsNotAFile, 12634, "the path is not a file.") \
    X(kMdsThePathIsNotADirectory, 12635, "the path is not a directory.") \
    X(kMdsInodeIsNotExist, 12636, "inode is not exist.") \
    X(kMdsTheChunkToModifyIsNotExistInInode, 12637, "the chunk to modify is not exist in inode.") \
    X(kMdsChunkLenIsErrorWhenReadSstBufferFromChunk, 12638, "chunk len is error when read sst buffer from chunk.") \
    X(kMdsCheckSumIsErrorWhenReadSstBuffer, 12639, "check sum is error when read sst buffer.") \
    X(kMdsNoMem, 12640, "MDS no mem.") \
    X(kMdsFailedWhenCheckWalEntry, 12641, "Failed when check wal entry.") \
    X(kMdsIsDeleting, 12642, "is deleting.") \
    X(kMdsCheckPointChunkLengthIsWrong, 12643, "check point chunk length is wrong.") \
    X(kMdsInternalErrorTaskStageIsNotSupport, 12645, "Internal error: task stage is not support.") \
    X(kMdsInternalErrorTaskOpIsNotSupport, 12646, "Internal error: task op is not support.") \
    X(kMdsFsIsLoadingRedoLater, 12647, "fs is loading, redo later.") \
    X(kMdsShardIsNotBelongToCurrentMds, 12648, "shard is not belong to current mds.") \
    X(kMdsWalLogErrorCantReplayLog, 12649, "Wal log error, can't replay log.") \
    X(kMdsClientRefErrorLessThan0, 12650, "client ref error, less than 0.") \
    X(kMdsFileIsOpenedByOtherClientid, 12651, "file is opened by other clientid") \
    X(kMdsInvalidFsOpInLog, 12652, "invalid fs op in log.") \
    X(kMdsTheClientIdIsNotInTheRefsOfInode, 12653, "the client id is not in the refs of inode.") \
    X(kMdsTheClientAlreadyGotTheReadRefOfInode, 12654, "the client already got the read ref of inode.") \
    X(kMdsNameShardShouldWaitInodeLoad, 12655, "name shard should wait inode load.") \
    X(kMdsRollbackOp, 12656, "rollback op.") \
    X(kMdsFsIsBusyPleaseTryLater, 12657, "fs is busy, please try later.") \
    X(kMdsLoadInWrongMds, 12658, "load in wrong MDS.") \
    X(kMdsParseSstFailed, 12659, "parse sst failed.") \
    X(kMdsNewPathOfRenameIsADirectory, 12660, "new path of rename is a directory.") \
    X(kMdsIoErrorWhenReadWriteChunk, 12661, "IO error when read/write chunk.") \
    X(kMdsTryToCreateAIlleagalPathName, 12662, "try to create a illeagal path name.") \
    X(kMdsGetAWrongFsVerDifferentWithTheCurrentFs, 12663, "MDS get a wrong FS ver different with the current FS.") \
    X(kMdsGetAClientIdNotExitInTheClientMap, 12664, "MDS get a client id not exit in the client map.") \
    X(kMdsTryToModifyChunkInInodeButChunkIdNotExit, 12665, "try to modify chunk in inode but chunk id not exit.") \
    X(kMdsTryToModifyChunkInInodeButInodeMetaDifferent, 12666, "try to modify chunk in inode but inode meta different.") \
    X(kMdsWalLogLengthError, 12667, "wal log length error.") \
    X(kMdsWalLogNeedChangeChunk, 12668, "wal log need change chunk.") \
    X(kKvReceivedInvalidParameters, 13000, "kv layer received invalid parameters") \
    X(kKvNotInitialized, 13001, "kv layer not initialized") \
    X(kKvAlreadyInitialized, 13002, "kv layer already initialized") \
    X(kKvServerShutdown, 13003, "kv server shutdown") \
    X(kKvParseMessageFailed, 13004, "kv layer parse message failed") \
    X(kKvSerializeFailed, 13005, "kv layer serialize failed") \
    X(kKvInvalidBrpcStreamId, 13006, "invalid brpc stream id") \
    X(kSlotServerKvServerCannotLoadMasterEndpointFromConfigFile, 13100, "kv server cannot load master endpoint from config file") \
    X(kSlotServerInvalidNewLeader, 13101, "invalid new leader") \
    X(kSlotServerKvServerMasterCooldown, 13102, "kv server master cooldown") \
    X(kSlotServerIsNotResponsibleForThisSubqueue, 13103, "slot server is not responsible for this subqueue") \
    X(kSlotServerInvalidMetaPool, 13110, "invalid meta pool") \
    X(kSlotServerInvalidDataPool, 13111, "invalid data pool") \
    X(kSlotServerIndexServerIndexNotFound, 13112, "index server index not found") \
    X(kSlotServerIndexServerIndexAlreadyOpen, 13113, "index server index already open") \
    X(kSlotServerIndexServerIndexParallellyOpen, 13114, "index server index parallelly open") \
    X(kSlotServerBadRegionIndexKey, 13115, "bad region index key") \
    X(kSlotServerBadRegionIndexValue, 13116, "bad region index value") \
    X(kSlotServerTooManyRegions, 13117, "Too many regions.") \
    X(kSlotServerSlotOpening, 13118, "slot server: slot opening") \
    X(kSlotServerSlotClosing, 13119, "slot server: slot closing") \
    X(kSlotServerSlotNotReady, 13120, "slot server: slot not ready") \
    X(kSlotServerUnexpectedSlotState, 13121, "slot server: unexpected slot state") \
    X(kSlotServerSlotAlreadyClosed, 13122, "slot server: slot already closed") \
    X(kSlotServerSlotUnwritable, 13123, "slot server: slot unwritable") \
    X(kSlotServerSlotAlreadyInEmigration, 13124, "slot server: slot already in emigration") \
    X(kSlotServerSlotAlreadyInImmigration, 13125, "slot server: slot already in immigration") \
    X(kSlotServerWalLoadInvalidHeader, 13126, "slot server: wal load invalid header") \
    X(kSlotServerWalLoadInvalidRegionSn, 13127, "slot server: wal load invalid region sn") \
    X(kSlotServerWalLoadDiscontinuousLsn, 13128, "slot server: wal load discontinuous lsn") \
    X(kSlotServerWriteBufferFull, 13129, "slot server write buffer full") \
    X(kSlotServerWriteStall, 13130, "slot server write stall") \
    X(kSlotServerChunkListUninitialized, 13132, "slot server: chunk list uninitialized") \
    X(kSlotServerDataNeedPadding, 13140, "slot server: data need padding") \
    X(kSlotServerInvalidRegionMeta, 13149, "slot server: invalid region meta") \
    X(kSlotServerPoolNotFound, 13150, "slot server pool not found") \
    X(kSlotServerSlotNotFound, 13151, "slot server slot not found") \
    X(kSlotServerSlotAlreadyOpen, 13152, "slot server slot already open") \
    X(kSlotServerRegionNotFound, 13153, "slot server region not found") \
    X(kSlotServerRegionAlreadyOpen, 13154, "slot server region already open") \
    X(kSlotServerRegionNotReady, 13155, "slot server region not ready") \
    X(kSlotServerRegionClosed, 13156, "slot server region closed") \
    X(kSlotServerRegionIsBeingDeleted, 13157, "slot server region is being deleted") \
    X(kSlotServerOffsetOutOfRange, 13158, "slot server offset out of range") \
    X(kSlotServerLengthOutOfRange, 13159, "slot server length out of range") \
    X(kSlotServerOffsetUnaligned, 13160, "slot server offset unaligned") \
    X(kSlotServerLengthUnaligned, 13161, "slot server length unaligned") \
    X(kSlotServerWriteZeroLength, 13162, "slot server write zero length") \
    X(kSlotServerReadZeroLength, 13163, "slot server read zero length") \
    X(kSlotServerReadIncorrectMeta, 13164, "slot server read incorrect meta") \
    X(kSlotServerReadIncorrectLba, 13165, "slot server read incorrect LBA") \
    X(kSlotServerReadIncorrectVersion, 13166, "slot server read incorrect version") \
    X(kSlotServerReadIncorrectCrc, 13167, "slot server read incorrect CRC") \
    X(kSlotServerWriteVersionEarlierThanCurrentVersion, 13168, "slot server: write version earlier than current version") \
    X(kSlotServerWriteVersionGrowthTooLarge, 13169, "slot server: write version growth too large") \
    X(kSlotServerIncompleteDataInWriteCacheNextFlush, 13170, "slot server: incomplete data in write cache, next flush") \
    X(kSlotServerInvalidGcLevel, 13171, "Invalid gc level") \
    X(kSlotServerRecordGcChunkListFailed, 13172, "Record Gc chunk list failed") \
    X(kSlotServerRecordGcDeleteChunkListFailed, 13173, "Record Gc delete chunk list failed") \
    X(kSlotServerUpdateDataIndexFailed, 13174, "Update data index failed") \
    X(kSlotServerMultiversionNotFound, 13180, "slot server multiversion not found") \
    X(kSlotServerInvalidRegionMultiVersion, 13181, "slot server invalid region multi version") \
    X(kSlotServerRegionIsUpdatingVersion, 13182, "slot server region is updating version") \
    X(kSlotServerInvalidRegionUpdateVersionSn, 13183, "slot server invalid region update version sn") \
    X(kSlotServerRegionUpdateVersionFailed, 13184, "slot server region update version failed") \
    X(kSlotServerCompactRegionVersionNotFound, 13185, "slot server compact region version not found") \
    X(kSlotServerOtherVersionRollbackIsProcessing, 13186, "other version rollback is processing") \
    X(kSlotServerOtherVersionCopyIsProcessing, 13187, "other version copy is processing") \
    X(kSlotServerOtherVersionCapacityIsProcessing, 13188, "other version capacity is processing") \
    X(kSlotServerSlotSwitchStatusOff, 13189, "slot switch status off") \
    X(kKvMasterRegionNotExists, 13201, "region not exists") \
    X(kKvMasterKeyAlreadyExists, 13202, "key already exists") \
    X(kKvMasterInvalidParameters, 13203, "invalid parameters") \
    X(kKvMasterTheSlotserverIsInvalid, 13204, "the slotserver is invalid") \
    X(kKvMasterNotAllKvserverRegisterItselfToKvmaster, 13205, "not all kvserver register itself to kvmaster") \
    X(kKvMasterThePoolStateIsNotAvailable, 13206, "The pool state is not available") \
    X(kKvMasterGetWriteDataFromCoodinatorException, 13207, "kvmaster get/write data from coodinator exception") \
    X(kKvMasterThisSlotserverNotRegisterToKvmaster, 13208, "this slotserver not register to kvmaster") \
    X(kKvMasterThisSlotserverHadUnregistered, 13209, "this slotserver had unregistered") \
    X(kKvMasterElectionInitRepeated, 13210, "kvmaster election init repeated") \
    X(kKvMasterKeepElectionLeaseInitRepeated, 13211, "kvmaster keep election lease init repeated") \
    X(kKvMasterCurrentKvmasterIsNotLeader, 13212, "current kvmaster is not leader") \
    X(kKvMasterGetKvmasterLeaderFailed, 13213, "get kvmaster leader failed") \
    X(kKvMasterTheKvmasterClusterAbnormal, 13214, "the kvmaster cluster abnormal") \
    X(kKvMasterGetViewVersionFailed, 13215, "get view version failed") \
    X(kKvMasterUpdateViewVersionFailed, 13216, "update view version failed") \
    X(kKvMasterThisSlotserverWasPermanentFailure, 13217, "this slotserver was permanent failure") \
    X(kKvMasterNoActiveGcserverForGcTask, 13218, "no active gcserver for gc task") \
    X(kKvMasterNoRegionNeedToBeGc, 13219, "no region need to be gc") \
    X(kKvMasterNoActiveSlotserverInCluster, 13220, "no active slotserver in cluster") \
    X(kKvMasterThisSlotserverIsDoingShrinkTask, 13221, "this slotserver is doing shrink task") \
    X(kKvMasterSlotserverIsDoingExpandTask, 13222, "slotserver is doing expand task") \
    X(kKvMasterNoPoolInfoInCoordinator, 13223, "no pool info in coordinator") \
    X(kKvMasterNoGcInfoNeedToGet, 13224, "no gc info need to get") \
    X(kKvMasterRegionAlreadyExist, 13225, "region already exist") \
    X(kKvMasterRegionIsCreating, 13226, "region is creating") \
    X(kKvMasterNoSlotserverManageThisSlot, 13227, "no slotserver manage this slot") \
    X(kKvMasterIsDoingUpdateRegionsVersion, 13228, "kvmaster is doing UpdateRegionsVersion") \
    X(kKvMasterMigrateSlotsFromServerAndTargetServerIsSame, 13229, "migrate slot's from server and target server is same") \
    X(kKvMasterDoingMigrateSlot, 13230, "doing migrate slot") \
    X(kKvMasterClientNoNeedToUpdateView, 13231, "client no need to update view") \
    X(kKvMasterImageNotExistPleaseCheckIfCreateTheImage, 13232, "image not exist, please check if create the image") \
    X(kKvMasterNotifyAckTimeout, 13233, "notify ack timeout") \
    X(kKvMasterInvalidRollbackRequest, 13234, "invalid rollback request") \
    X(kKvMasterClusterStopIoAndManagementOperation, 13235, "cluster stop io and management operation") \
    X(kKvMasterRpcChannelInitFailed, 13236, "KVMaster rpc channel init failed") \
    X(kKvMasterNowForbidGc, 13237, "now forbid gc") \
    X(kKvMasterInvalidSpaceName, 13240, "invalid space name") \
    X(kKvMasterSpaceAlreayExists, 13241, "space alreay exists") \
    X(kKvMasterSpaceNotFound, 13242, "space not found") \
    X(kKvMasterEmptySpaceList, 13243, "empty space list") \
    X(kKvMasterNoSpaceAvailable, 13244, "no space available") \
    X(kKvMasterInvalidSpaceConfig, 13245, "invalid space config") \
    X(kKvMasterQueryPoolsInfoFailed, 13246, "query pools info failed") \
    X(kKvMasterPoolsOnMultipleTopologies, 13247, "pools on multiple topologies") \
    X(kKvMasterServerIndeterminateSpace, 13248, "server indeterminate space") \
    X(kKvMasterServerAlreayExists, 13249, "server alreay exists") \
    X(kKvMasterServerNotFound, 13250, "server not found") \
    X(kKvMasterLastServerFault, 13251, "last server fault") \
    X(kKvMasterOverHalfServersFault, 13252, "over half servers fault") \
    X(kKvMasterSlotserverAndSlotNotInSameSpace, 13253, "slotserver and slot not in same space") \
    X(kKvMasterSlotserverAlreadyFaultOrOffline, 13254, "slotserver already fault or offline") \
    X(kKvMasterSlotNotInThisSlotserver, 13255, "slot not in this slotserver") \
    X(kKvMasterSpaceHasSlotDown, 13256, "space has slot(s) down") \
    X(kKvMasterSpaceAllSlotsDown, 13257, "space all slots down") \
    X(kKvMasterClientInputRegionsNotRgiht, 13258, "client input regions not rgiht") \
    X(kKvMasterInvalidSpaceId, 13259, "invalid space id") \
    X(kKvMasterSpaceHasSlotNotReportStatus, 13260, "space has slot(s) not report status") \
    X(kKvMasterSpaceHasNoAnyGcserver, 13261, "space has no any gcserver") \
    X(kKvMasterGcserverNotInSpace, 13262, "gcserver not in space") \
    X(kKvMasterNotAllGcserverResponseListGCJobs, 13263, "not all gcserver response ListGCJobs") \
    X(kKvMasterNoNormalSlotserver, 13264, "no normal slotserver") \
    X(kKvClientCreateClientFailed, 13301, "create client failed") \
    X(kKvClientNoRegionExist, 13302, "no region exist") \
    X(kKvClientNoKvSlotServerExist, 13304, "no kv/slot server exist") \
    X(kKvClientReadConfigFailed, 13306, "read config failed") \
    X(kKvClientWrongParameters, 13309, "wrong parameters") \
    X(kKvClientException, 13310, "kv client exception") \
    X(kKvClientNoKeyExist, 13311, "no key exist") \
    X(kKvClientWatchKeyFailed, 13312, "watch key failed") \
    X(kKvClientCanNotGetSubQueueMap, 13317, "can not get sub queue map") \
    X(kKvClientNoGlobalInit, 13318, "kv client no global init") \
    X(kKvClientNoThreadInit, 13319, "kv client no thread init") \
    X(kKvClientInvalidRegionId, 13320, "invalid region id") \
    X(kKvClientTimeout, 13321, "kvclient timeout") \
    X(kKvClientHeadCrcIsWrong, 13322, "kvclient head crc is wrong") \
    X(kKvClientDataCrcIsWrong, 13323, "kvclient data crc is wrong") \
    X(kKvClientIsNotInited, 13324, "kvclient is not inited") \
    X(kKvClientNotSupportedByTheClientType, 13325, "not supported by the client type") \
    X(kKvClientKeyDuplicatedWatch, 13326, "key duplicated watch") \
    X(kKvClientWatchKeyClosed, 13327, "watch key closed") \
    X(kKvClientWrongDataLength, 13328, "wrong data length") \
    X(kKvClientSlotViewNotMatch, 13331, "kvclient slot view not match") \
    X(kKvClientCannotInitKvclientSuccess, 13332, "cannot init kvclient success") \
    X(kKvClientThereAreSomeWatchNotTimeOutNoDeleteWithCheckWatch, 13333, "there are some watch not time out, no delete with check watch") \
    X(kKvClientStreamCreateFail, 13335, "stream create fail") \
    X(kKvClientBrpcCntlFail, 13336, "kvclient brpc cntl fail") \
    X(kKvClientNotifyAckNumLessThanTotalWatchersNum, 13337, "notify ack num less than total watchers num") \
    X(kKvClientRetryWatchRequestTimeOut, 13338, "retry watch request time out") \
    X(kKvClientGetViewVersionError, 13339, "kvclient get view version error") \
    X(kKvClientNoRegionCacheInfo, 13340, "kvclient no region cache info") \
    X(kKvClientNoServerAddrViewCacheInfo, 13341, "kvclient no server addr view cache info") \
    X(kKvClientNoSubqueueCacheInfo, 13342, "kvclient no subqueue cache info") \
    X(kGcServerShutdown, 13400, "gc server shutdown") \
    X(kGcServerLeaderOfKvmasterNotBelongThisCluster, 13401, "leader of kvmaster not belong this cluster") \
    X(kGcServerErrorInGccallbackCauseByStopGcTask, 13402, "error in gccallback cause by Stop Gc Task") \
    X(kGcServerMaxGcChunkIdNotExistInWalChunkList, 13404, "max gc chunk_id not exist in wal_chunk_list") \
    X(kGcServerGcInfoForDoubleCheckWasWrong, 13405, "gc info for double check was wrong") \
    X(kGcServerCantStopAllGcJobsInLimitedTime, 13408, "can't stop all gc jobs in limited time") \
    X(kGcServerPareseStreamFail, 13409, "parese stream fail") \
    X(kGcServerMetaPoolIdIsMess, 13410, "meta pool id is mess") \
    X(kGcServerStreamCallbackDoesntReturnInLimitedTime, 13411, "stream callback doesn't return in limited time") \
    X(kTsoNotLeader, 13500, "TSO Not Leader") \
    X(kIndexServerDbFailed, 13601, "index server db failed") \
    X(kIndexServerShardNotFound, 13602, "index server shard not found") \
    X(kIndexServerShardDontLocateInCurrentIndexServer, 13603, "shard don't locate in current index server") \
    X(kIndexServerDbStopped, 13604, "index server db stopped")
// clang-format on

enum ErrorCode : int {
    // Zero stands outside VORN_ERROR_CODE_LIST, so code that expands the list never sees a row for
    // success. Its value must stay 0: a default-constructed Error holds 0, and both
    // GetErrorMessage(int) and Error::Message() test for 0 and return "" before they look anything
    // up. Zero is also its own negation, so success reads the same whether a function returns
    // codes as they are or negated, and a caller can compare with 0 without knowing which form it
    // got.
    kErrorOK = 0,
// Turns one row into one enumerator and drops the message, so X(kBrpcNoMethod, 11301, "BRPC No
// Method") becomes `kBrpcNoMethod = 11301,`. The comma has to come from here because the rows have
// only whitespace between them; the one left after the last row is legal in an enum. Each value is
// written out, so adding or removing a row never renumbers its neighbours, and a gap such as 11806
// simply has no enumerator. That matters because peers send these numbers in their replies.
#define VORN_ERROR_ENUMERATOR(name, code, message) name = code,
    // A repeated name fails to compile here, but a repeated number does not, since C++ lets
    // enumerators share a value. The enum is unscoped, so the sign picks the overload:
    // GetErrorMessage(kChunkClientConnectFail) passes an ErrorCode and looks up exactly 12308,
    // while GetErrorMessage(-kChunkClientConnectFail) passes the int -12308, whose sign is folded
    // away first. A new row must keep its code within 11000..13999, the range IsVornError accepts;
    // outside it, GetErrorMessage(int) treats the number as an RPC or system error, and one of
    // 4096 or more with no RPC name prints as "Unknown error".
    VORN_ERROR_CODE_LIST(VORN_ERROR_ENUMERATOR)
#undef VORN_ERROR_ENUMERATOR
};

}  // namespace zumet::vorn::error
