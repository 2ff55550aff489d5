export { SIZE_LADDER, fileAddress, sizeFor, hashOf, sizeAddress, pictureAddress, sources, withRevision } from "./addresses";
export { revisionOf, watchRevision, watchAllRevisions, mediaReady, neutralTile, installBrokenPictures, followMediaReady } from "./revisions";
export { SizedPicture, PlainPicture, useRevision, useHere, NOT_HERE } from "./Picture";
export { decodeWorker } from "./decoder";
export type { DecodeRequest, DecodeAnswer, Pixels } from "./decode.worker";
export { schemePlays, readRanges, useVideoSource } from "./video";
