export { Generate } from "./Generate";
export { Composer, generatorKey, useModels } from "./Composer";
export { reuse, saveImage, saveImages, copyPicture, deletePictures, like } from "./Batches";
export { renumberTokens, tokenFor } from "./tokens";
export * from "./settings";
