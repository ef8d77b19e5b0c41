// Files of the build, by their built names (the build fills these in).
export const LOGO_URL = '/asset:logo.png';
export const TESTING_MARK_URL = '/asset:mark-testing.png';
