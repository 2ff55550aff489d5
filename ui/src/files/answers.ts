// The fixed answers of the file dialogs outside the shell.
export const MOCK_DOWNLOADS = "/mock/downloads";
export const MOCK_EXPORTS = "/mock/exports";
export const MOCK_PICTURE = `${MOCK_DOWNLOADS}/picture.png`;
export const MOCK_DOCUMENT = `${MOCK_DOWNLOADS}/script.pdf`;
