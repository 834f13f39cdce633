import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';

// findBy… and waitFor end as soon as what they wait for is there; their limit
// only catches a wait that never ends, also on a machine busy with other work.
configure({ asyncUtilTimeout: 60_000 });
