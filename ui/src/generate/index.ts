export { Generate } from "./Generate";
export { Composer, useModels } from "./Composer";
export { generatorKey } from "./generator";
export { reuse, saveImage, saveImages, copyPicture, deletePictures, like } from "./Batches";
export { renumberTokens, tokenFor } from "./tokens";
export * from "./settings";
