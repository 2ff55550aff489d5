export { Settings, validLimit } from "./Settings";
export { keyStatus, preferredModel, usageLine, providerName } from "./texts";
