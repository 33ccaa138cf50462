// The verb identifiers of the storage server's protocol and their names.
//
// One-byte identifiers (below 0x100) and extended identifiers (sent in the
// extended header, with VerbIdent 8) share one key space.
//
// Thread safety: the table is built at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace jorv::api {

// A new constant alone does little: Verbs() needs an entry before VerbName can print it, and kRows
// in verb_table.cpp needs a row before decodeVerb accepts it. VB_Data has no such row, so
// receiving it gives an UnsupportedVerb error on either side.
inline constexpr uint32_t VB_Data = 0x07;
// Marks that the real identifier follows in the extended header, so it has no decode row of its
// own. In the bytes 00 00 08 A5 00 00 F0 15 00 00 00 0E the verb is 0xF015, not 0x08, and its size
// is the last four bytes, 14, because the base length stays 0.
inline constexpr uint32_t VB_Extended = 0x08;
inline constexpr uint32_t VB_Confirm = 0x09;
inline constexpr uint32_t VB_ConfirmResp = 0x0A;
inline constexpr uint32_t VB_BackQryResp = 0x0E;
// One of the few verbs that both sides accept, with the same record in each direction; VB_Ping is
// another.
inline constexpr uint32_t VB_SignOffEnhanced = 0x10;
inline constexpr uint32_t VB_AuthResult = 0x11;
inline constexpr uint32_t VB_BeginTxn = 0x12;
inline constexpr uint32_t VB_EndTxn = 0x13;
inline constexpr uint32_t VB_SignOnAuth = 0x16;
inline constexpr uint32_t VB_Ping = 0x18;
inline constexpr uint32_t VB_SignOn = 0x1A;
// Has a name but no decode row, unlike VB_SignOnEnhanced2, which the server side accepts.
inline constexpr uint32_t VB_SignOnEnhanced = 0x1B;
inline constexpr uint32_t VB_SignOnResp = 0x1C;
// Sent as the bare 4-byte header. The server side accepts it through NoRecord, so the decoded
// wrapper holds no record.
inline constexpr uint32_t VB_Identify = 0x1D;
inline constexpr uint32_t VB_IdentifyResp = 0x1E;
inline constexpr uint32_t VB_SignOnEResp = 0x1F;
inline constexpr uint32_t VB_SignOnEnhanced2 = 0x2A;
inline constexpr uint32_t VB_ServerVerify = 0x2D;
inline constexpr uint32_t VB_ServerVerifyResp = 0x2E;
// Accepted by both sides, whereas VB_EndTxn is accepted by the client only.
inline constexpr uint32_t VB_EndTxnEnhanced = 0x3C;
inline constexpr uint32_t VB_BackQry = 0x47;
inline constexpr uint32_t VB_ObjRtrv = 0x48;
inline constexpr uint32_t VB_ObjRtrvPartial = 0x49;
inline constexpr uint32_t VB_BackQryRespEnhanced3 = 0x4D;
inline constexpr uint32_t VB_BeginObjData = 0x50;
inline constexpr uint32_t VB_EndObjData = 0x51;
inline constexpr uint32_t VB_BackDel = 0x8C;
inline constexpr uint32_t VB_BackUpdAttr = 0x94;
inline constexpr uint32_t VB_ObjectDel = 0x9A;
inline constexpr uint32_t VB_PSQry = 0xA0;
inline constexpr uint32_t VB_PSQryResp = 0xA1;
inline constexpr uint32_t VB_OptQry = 0xA2;
inline constexpr uint32_t VB_FSAdd = 0xB0;
inline constexpr uint32_t VB_FSDel = 0xB2;
inline constexpr uint32_t VB_FSQry = 0xB3;
inline constexpr uint32_t VB_FSQryResp = 0xB4;
inline constexpr uint32_t VB_FSQryRespEnhanced2 = 0xBC;
inline constexpr uint32_t VB_BeginTxnEnhanced = 0xC4;
inline constexpr uint32_t VB_BackInsNormEnhanced = 0xC5;
inline constexpr uint32_t VB_PaMbIns = 0xC9;
inline constexpr uint32_t VB_AdmCmd = 0xF0;
inline constexpr uint32_t VB_AdmCmdResp = 0xF1;
// The first code that does not fit in one byte, so from here on the 12-byte pair of headers is
// needed instead of 4 bytes. Decoding this verb yields its headers only; the announced size also
// counts the streamed data, which is read separately.
inline constexpr uint32_t VB_ExtData = 0x100;
inline constexpr uint32_t VB_StreamMarker = 0x400;
inline constexpr uint32_t VB_DistDedupChunk = 0x600;
inline constexpr uint32_t VB_EndDataStream = 0x700;
inline constexpr uint32_t VB_PartialObjDataEnh = 0x1B00;
inline constexpr uint32_t VB_GroupHandler = 0x3E00;
inline constexpr uint32_t VB_BackQryEnhanced3 = 0x3F00;
inline constexpr uint32_t VB_DedupChunkQry = 0x4600;
inline constexpr uint32_t VB_DedupChunkQryResp = 0x4700;
inline constexpr uint32_t VB_DistNonDedupChunk = 0xDC00;
inline constexpr uint32_t VB_NodeQueryInodeHwm = 0xF000;
inline constexpr uint32_t VB_QryInodeResp = 0xF001;
// Do not compute a response code from its request. VB_PaFsQryResp is 0xF00E, twelve above this
// one, while VB_PaPingResp is one above VB_PaPing and VB_PaChunkInsertResp is three above
// VB_PaChunkInsert.
inline constexpr uint32_t VB_PaFsQry = 0xF002;
inline constexpr uint32_t VB_PaFsUpd = 0xF003;
inline constexpr uint32_t VB_PaObjQryObjId = 0xF004;
inline constexpr uint32_t VB_AllocateCntrSpace = 0xF005;
inline constexpr uint32_t VB_AllocateCntrSpaceResp = 0xF006;
inline constexpr uint32_t VB_BackInsObjIdResp = 0xF007;
inline constexpr uint32_t VB_MBQueryIdent = 0xF008;
inline constexpr uint32_t VB_MBQueryResp = 0xF009;
inline constexpr uint32_t VB_MBUpdateIdent = 0xF00A;
inline constexpr uint32_t VB_BackUpdObjById = 0xF00B;
inline constexpr uint32_t VB_RequestChunkIDs = 0xF00C;
inline constexpr uint32_t VB_RequestChunkIDsResp = 0xF00D;
inline constexpr uint32_t VB_PaFsQryResp = 0xF00E;
inline constexpr uint32_t VB_PaObjQryName = 0xF00F;
inline constexpr uint32_t VB_PaObjDel = 0xF010;
inline constexpr uint32_t VB_PaObjUpdPrepare = 0xF011;
inline constexpr uint32_t VB_PaPing = 0xF014;
inline constexpr uint32_t VB_PaPingResp = 0xF015;
inline constexpr uint32_t VB_PaChunkInsert = 0xF016;
inline constexpr uint32_t VB_PaQryStgpoolStats = 0xF017;
inline constexpr uint32_t VB_PaQryStgpoolStatsResp = 0xF018;
inline constexpr uint32_t VB_PaChunkInsertResp = 0xF019;
inline constexpr uint32_t VB_PaGetObjRefCount = 0xF020;
inline constexpr uint32_t VB_PaObjRefCountResp = 0xF021;
inline constexpr uint32_t VB_PaChunkRefresh = 0xF022;
inline constexpr uint32_t VB_PaChunkRefreshResp = 0xF023;
inline constexpr uint32_t VB_PaBeginUploadCntrsIdent = 0xF024;
inline constexpr uint32_t VB_PaBeginUploadCntrsRespIdent = 0xF025;
inline constexpr uint32_t VB_PaUploadContainerIdent = 0xF026;
inline constexpr uint32_t VB_PaEndUploadCntrsIdent = 0xF027;
inline constexpr uint32_t VB_PaEndUploadCntrsRespIdent = 0xF028;
inline constexpr uint32_t VB_PaDownloadReconOrderIdent = 0xF029;
inline constexpr uint32_t VB_PaDownloadReconOrderRespIdent = 0xF02A;
inline constexpr uint32_t VB_PaChunkRequest = 0xF02B;
inline constexpr uint32_t VB_PaChunkRequestResp = 0xF02C;
inline constexpr uint32_t VB_PaChunkEndRequestResp = 0xF02D;
inline constexpr uint32_t VB_PaRename = 0xF02E;
inline constexpr uint32_t VB_PaObjQryParentObjId = 0xF02F;
inline constexpr uint32_t VB_PaDedupChunksQry = 0xF030;
inline constexpr uint32_t VB_PaDedupChunksQryResp = 0xF031;
// Needs more than 16 bits, as do the codes below it, so an identifier must be kept in a uint32_t.
// Cut to 16 bits, this one would become 0xF100.
inline constexpr uint32_t VB_FSQryEnhanced = 0x2F100;
inline constexpr uint32_t VB_ObjRtrvEnhanced = 0x2F400;
// The VB_S3 identifiers have names but no decode rows, so decodeVerb refuses them for client and
// server alike.
inline constexpr uint32_t VB_S3Qry = 0x69000;
inline constexpr uint32_t VB_S3QryResp = 0x69100;
inline constexpr uint32_t VB_S3QryMarker = 0x69200;
inline constexpr uint32_t VB_S3QryNode = 0x69300;
inline constexpr uint32_t VB_S3QryNodeResp = 0x69400;
inline constexpr uint32_t VB_S3ArchiveRestore = 0x69500;
inline constexpr uint32_t VB_S3QryArchiveRestore = 0x69600;
inline constexpr uint32_t VB_S3QryArchiveRestoreResp = 0x69700;
// Travels as the bytes 00 3E 00 00 in the extended header. This verb and VB_Authenticate are
// accepted by the server side only, and their two responses by the client only.
inline constexpr uint32_t VB_Negotiate = 0x3E0000;
inline constexpr uint32_t VB_NegotiateResp = 0x3E0010;
inline constexpr uint32_t VB_Authenticate = 0x3E0020;
inline constexpr uint32_t VB_AuthenticateResp = 0x3E0030;

// `Verbs`: identifier -> name, 109 entries.
const std::map<uint32_t, std::string_view>& Verbs();

// "none" for 0, the table name, or "UNKNOWN (0x%02X)" for a code outside it.
std::string VerbName(uint32_t code);
// The plain table look-up: the name, or "" for a code outside the table.
std::string_view VerbTableName(uint32_t code);

}  // namespace jorv::api
