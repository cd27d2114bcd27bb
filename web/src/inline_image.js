// An image whose bytes are inside the note: the only kind a rendered note shows as an image, since
// loading one from elsewhere would tell a third party who read the note and when.
export const INLINE_IMAGE = /^data:image\/(?:gif|png|jpeg|webp);/i;
