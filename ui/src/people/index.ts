// Sharing and people: the share popover and the people dialog, the faces and cursors of who is
// in the film, the bell, mention banners and mentions in notes.
import "./people.css";

export { Bell } from "./Bell";
export { bellLine, openNotification, openById, setOpenThread, bannerDue, MentionBanners } from "./bell";
export type { Notification } from "./bell";
export { CursorLayer } from "./Cursors";
export type { Camera } from "./Cursors";
export { Faces, faceLabel, whereText, splitFaces } from "./Faces";
export { MentionSuggestions } from "./MentionSuggestions";
export type { FilmPerson } from "./MentionSuggestions";
export { writeMentions, readMentions, mentionedIds, mentionQuery, mentionSuggestions, tokenName } from "./mentions";
export { PeopleDialog } from "./PeopleDialog";
export {
  usePresence, peopleOf, cursorsOf, takePeople, takeCursors, setShowCursors, toggleShowCursors, loadShowCursors, tellHere, setPlace,
  sendCursor, resetPresence, personColour, SHOW_CURSORS_KEY,
} from "./presence";
export type { HerePerson, HereTab, Cursor, CursorChange } from "./presence";
export { ShareButton, PeopleEditor, ViewOnly, filmSide, workspaceSide } from "./Share";
export { usePeopleRoot, useLiveHere } from "./live";
export * from "./texts";
