// The lifetimes and view limits the create page offers, 0 meaning never expires and unlimited views:
// 0 and the values quillbox create and the service allow (app/include/quillbox/app/note_choices.hpp;
// web/test/shared_constants.test.js fails when they differ).
export const EXPIRY_DAYS = Object.freeze([0, 1, 3, 7, 30]);
export const MAX_VIEWS = Object.freeze([0, 1, 3, 5]);
